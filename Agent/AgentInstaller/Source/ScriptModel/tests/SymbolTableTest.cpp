/*
 * Covers the key and value tables behind scripts and localization: reading them from text,
 * replacing "{key}" in a string, undoing run-time changes and writing them out. Both kinds of
 * table share the substitution code path tested here but differ on an unknown key, which one
 * leaves in its braces and the other puts in angle brackets. A loaded value and the current value
 * are kept apart so that a table can return to its loaded state.
 */
#include "InstallerTestSupport.h"
#include "ScriptModel/LineFiles.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;

// Feeds the text through a LineReader, the form in which ReadTable takes its input.
InstallerStatus Read(SymbolTable& table, const std::string& text)
{
    LineReader reader;
    reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
    return table.ReadTable(reader);
}

TEST(SymbolTable, SubstitutionIsOnePass)
{
    Symbols main;
    LocalizationTable loc;
    for (SymbolTable* table : {static_cast<SymbolTable*>(&main), static_cast<SymbolTable*>(&loc)}) {
        // The value of A is itself a key, so a second pass would turn "{B}" into "x" and show up
        // in the cases.
        table->SetSymbol("A", "{B}");
        table->SetSymbol("B", "x");
    }
    struct Case {
        const char* text;
        const char* main;
        const char* loc;
    } cases[] = {
        {"{A}{B}", "{B}x", "{B}x"},      // an inserted key is not expanded
        {"{a{b}c}", "{a{b}c}", "<a{b>c}"}, // the key ends at the first '}'
        {"x{y", "x{y", "x{y"},
        {"x}y", "x}y", "x}y"},
        {"{}", "{}", "<>"},
        {"{K}-{A}", "{K}-{B}", "<K>-{B}"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main.Substitute(c.text), c.main) << c.text;
        EXPECT_EQ(loc.Substitute(c.text), c.loc) << c.text;
    }
    // Keys are case-sensitive; the table holds "A".
    EXPECT_FALSE(main.HasSymbol("a"));
}

TEST(SymbolTable, ReadTableTextRules)
{
    Symbols table;
    const InstallerStatus status =
        Read(table, "  lead  v1\r\nonly\n# comment line\n\nkey   value  # note\r\n"
                    "#hash x\n tab\tvalue two\r"
                    "dup first\ndup second\nother 1\nother 2\n");
    // Blanks before a key and between key and value are dropped, and a key alone on its line gets
    // an empty value.
    EXPECT_EQ(*table.Find("lead"), "v1");
    EXPECT_EQ(*table.Find("only"), "");
    // The note after "#" is cut off, but the two blanks before it remain part of the value.
    EXPECT_EQ(*table.Find("key"), "value  ");
    EXPECT_EQ(*table.Find("tab"), "value two");
    EXPECT_FALSE(table.HasSymbol("#hash"));
    EXPECT_EQ(*table.Find("dup"), "first");
    // Duplicates do not stop the read. Both "dup" and "other" are repeated, and the warning names
    // the later one.
    EXPECT_EQ(status.code, WARNING);
    EXPECT_EQ(status.message, "A symbol table contains multiple entries with the key \"other\". (SymbolTable::ReadTable)");

    // A key the table held before the read also counts as a duplicate.
    EXPECT_EQ(Read(table, "lead again\n").code, WARNING);
    EXPECT_EQ(*table.Find("lead"), "v1");
}

TEST(SymbolTable, RevertToLoaded)
{
    Symbols table;
    // SetSymbol gives the value that a revert restores; SetCurrentValue changes the current one
    // alone. A key that has just a current value disappears on revert.
    table.SetSymbol("kept", "loaded");
    table.SetCurrentValue("kept", "run");
    table.SetCurrentValue("scriptOnly", "run");
    EXPECT_EQ(table.Substitute("{kept}{scriptOnly}"), "runrun");
    table.RevertToLoaded();
    EXPECT_EQ(table.Substitute("{kept}{scriptOnly}"), "loaded{scriptOnly}");
    table.Clear();
    EXPECT_FALSE(table.HasSymbol("kept"));
}

TEST(SymbolTable, WriteTableInKeyOrder)
{
    TempFolder folder;
    Symbols table;
    table.SetSymbol("b", "2");
    table.SetSymbol("a<b", "x&y");
    table.SetSymbol("B", "");
    LineWriter writer;
    ASSERT_EQ(writer.Create(folder / "out.txt").code, SUCCESS);
    EXPECT_EQ(table.WriteTable(writer).code, SUCCESS);
    EXPECT_EQ(writer.Close().code, SUCCESS);
    // Keys are padded to 49 characters after escaping, then one space follows: "a<b" grows to 6
    // characters and gets 43 blanks. Order is by byte, so "B" comes before "a".
    EXPECT_EQ(ReadFile(folder / "out.txt"), "B" + std::string(48, ' ') + " \r\n" + "a&lt;b" + std::string(43, ' ') +
                                                " x&amp;y\r\n" + "b" + std::string(48, ' ') + " 2\r\n");
}

} // namespace
