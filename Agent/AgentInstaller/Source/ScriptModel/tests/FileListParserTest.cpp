/*
 * Runs small install scripts through FileListParser and compares the resulting operation list,
 * flattened to one string. The tests cover which dataset contents are kept, in what order the
 * product rules are asked, and how the list and status look after errors. Product rules and
 * conditions are process-wide, so the fixture clears the conditions before a test and the rules
 * after it.
 */
#include "Operations/FileOperation.h"
#include "ProductRules/ProductSpecific.h"
#include "ScriptModel/Conditions.h"
#include "ScriptModel/FileListParser.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

namespace {

// Takes a dataset nesting only when every name is in the allowed set, and records each question.
struct DatasetRules : BaseProductSpecific {
    std::vector<std::string> allowed;
    std::vector<std::string> asked;
    bool IncludeDataset(const std::vector<std::string>& names) override
    {
        std::string joined;
        bool all = true;
        // The loop goes on after a refused name so that the recorded question holds the full
        // nesting, outermost first, as in "enUS/beta".
        for (const std::string& name : names) {
            joined += (joined.empty() ? "" : "/") + name;
            all = all && std::find(allowed.begin(), allowed.end(), name) != allowed.end();
        }
        asked.push_back(joined);
        return all;
    }
};

// Gives one entry per operation, each ended by ";". The status is optional and is copied out even
// when the load failed, since the list is still compared then.
std::string Parse(const std::string& script, InstallerStatus* status = nullptr)
{
    OperationList list;
    FileListParser parser(list);
    const InstallerStatus result = parser.LoadXMLFromMemory(script.data(), script.size());
    if (status)
        *status = result;
    // The messages of the message operations, and the class names of the others.
    std::string text;
    for (size_t i = 0; i < list.Size(); ++i) {
        const std::string fields = list[i].DescribeFields();
        text += (fields.empty() ? std::string(list[i].ClassName()) : fields) + ";";
    }
    return text;
}

class FileListParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainSymbols().Clear();
        Conditions::ClearAll();
    }
    void TearDown() override { SetCurrentProductRules(nullptr); }
};

TEST_F(FileListParserTest, DatasetsAskTheProductRulesOutermostFirst)
{
    // The base rules take every dataset.
    SetCurrentProductRules(std::make_unique<BaseProductSpecific>());
    EXPECT_EQ(Parse("<install><dataset name=\"x\"><log message=\"a\"/></dataset></install>"),
              "BeginInstall;OpenPass;message=\"a\";FinishInstall;");

    auto rules = std::make_unique<DatasetRules>();
    // Ownership moves to the current rules below, so this plain pointer stays valid only until
    // they are replaced or TearDown drops them.
    DatasetRules* double_ = rules.get();
    double_->allowed = {"enUS", "retail"};
    SetCurrentProductRules(std::move(rules));
    EXPECT_EQ(Parse("<install>"
                    "<dataset name=\"enUS\"><log message=\"1\"/>"
                    "<dataset name=\"retail\"><log message=\"2\"/></dataset>"
                    "<dataset name=\"beta\"><log message=\"3\"/></dataset>"
                    "<log message=\"4\"/></dataset>"
                    "<dataset name=\"deDE\"><log message=\"5\"/></dataset>"
                    "<if true_condition=\"Nobody\"><dataset name=\"enUS\"><log message=\"6\"/></dataset></if>"
                    "<log message=\"7\"/></install>"),
              "BeginInstall;OpenPass;message=\"1\";message=\"2\";message=\"4\";message=\"7\";FinishInstall;");
    // Leaving a nested dataset asks again about what still encloses it, which explains the
    // repeated "enUS" after "retail" and "beta". Leaving an outermost one asks nothing. The last
    // "enUS" comes from the false condition: the rules are asked and agree, yet message 6 stays
    // out.
    EXPECT_EQ(double_->asked, (std::vector<std::string>{"enUS", "enUS/retail", "enUS", "enUS/beta", "enUS", "deDE",
                                                        "enUS"}));

    // A dataset without a name reports it and stays balanced.
    InstallerStatus status;
    // The nameless dataset's end tag must not close "deDE" twice or leave it open; "after"
    // appearing shows that the nesting is back to none.
    EXPECT_EQ(Parse("<install><dataset name=\"deDE\"><dataset/></dataset><log message=\"after\"/></install>", &status),
              "BeginInstall;OpenPass;message=\"after\";FinishInstall;");
    EXPECT_EQ(status.code, ERROR);
}

TEST_F(FileListParserTest, ListOrderAndFactoryErrors)
{
    InstallerStatus status;
    // The load keeps going after an ERROR; the list keeps what was made.
    EXPECT_EQ(Parse("<install><nonfatal a=\"1\"></nonfatal><log message=\"later\"/></install>", &status),
              "BeginInstall;OpenPass;EndNonfatal;message=\"later\";FinishInstall;");
    EXPECT_EQ(status.message, "Unrecognized attribute. <ContactTechSupport> (BeginNonfatal::Create)");
    // Text, processing instructions and comments add nothing, and a pass element directly after
    // the start does not open a second pass.
    EXPECT_EQ(Parse("<multipass_install>text<?pi x?><!-- c --><pass/></multipass_install>", &status),
              "BeginInstall;OpenPass;FinishInstall;");
    EXPECT_EQ(status.code, SUCCESS);
}

} // namespace
