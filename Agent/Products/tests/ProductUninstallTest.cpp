// Uninstall: the uninstaller's outcomes and the refusals of the folder delete.
#include "Agent/Admin/AdminCommands.h"
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace Agent;
using ProductTest::TempFolder;

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Scoped<Product> ProductAt(const std::string& folder)
{
    Scoped<Product> product(new Product("tnh_enus", false));
    product->installDir = folder;
    return product;
}

void WriteScript(const std::string& path, int exitCode)
{
    ProductTest::WriteText(path, "#!/bin/sh\n[ \"$1\" = \"--noui=1\" ] || exit 7\nexit " + std::to_string(exitCode) + "\n");
    ::chmod(path.c_str(), 0755);
}

TEST(ProductUninstall, UninstallerOutcomes)
{
    TempFolder root;
    // No uninstaller and no folder: nothing to delete, uninstalled.
    EXPECT_TRUE(ProductAt(root / "gone")->RunUninstall());

    // An uninstaller that succeeds leaves the folder to it.
    const std::string game = root / "Tarnhold";
    ::mkdir(game.c_str(), 0755);
    WriteScript(game + "/uninstall.sh", 0);
    Scoped<Product> product = ProductAt(game);
    product->uninstallPath = "uninstall.sh";
    EXPECT_TRUE(product->RunUninstall());
    EXPECT_TRUE(Exists(game + "/uninstall.sh"));

    // One that fails: the folder is deleted as the agent's user; a link inside it is removed,
    // not followed.
    WriteScript(game + "/uninstall.sh", 1);
    const std::string outside = root / "outside";
    ::mkdir(outside.c_str(), 0755);
    ProductTest::WriteText(outside + "/keep.txt", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), (game + "/link").c_str()), 0);
    Admin::ResetCommandCount();
    EXPECT_TRUE(product->RunUninstall());
    EXPECT_FALSE(Exists(game));
    EXPECT_TRUE(Exists(outside + "/keep.txt"));
    EXPECT_EQ(Admin::GetCommandCount(), 0u);

    // An uninstaller path that leaves the install folder is not run.
    ::mkdir(game.c_str(), 0755);
    WriteScript(outside + "/evil.sh", 0);
    product->uninstallPath = "../outside/evil.sh";
    EXPECT_TRUE(product->RunUninstall()); // the folder is deleted instead
    EXPECT_FALSE(Exists(game));
}

TEST(ProductUninstall, RefusesFoldersThatAreNotTheProducts)
{
    TempFolder root;
    const std::string home = root / "home";
    const std::string below = home + "/Games";
    ::mkdir(home.c_str(), 0755);
    ::mkdir(below.c_str(), 0755);
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", below.c_str(), 1);
    const std::string link = root / "link";
    ASSERT_EQ(::symlink(below.c_str(), link.c_str()), 0);

    for (const std::string& folder : {std::string("/"), home, below, link, std::string("relative"),
                                      "/" + std::string(1100, 'x'), std::string("/usr")}) {
        EXPECT_FALSE(ProductAt(folder)->RunUninstall()) << folder.substr(0, 40);
    }
    EXPECT_TRUE(Exists(below));
    EXPECT_TRUE(Exists(link));

    // A folder beneath the home folder is the product's own.
    const std::string game = below + "/Tarnhold";
    ::mkdir(game.c_str(), 0755);
    EXPECT_TRUE(ProductAt(game)->RunUninstall());
    EXPECT_FALSE(Exists(game));
    if (oldHome != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

} // namespace

namespace {

TEST(ProductSessions, NumberIsTheHighestFreeOne)
{
    Scoped<Product> product(new Product("p", false));
    EXPECT_EQ(product->NextSessionNumber(), 1);
    product->sessions[1] = Scoped<GameSession>(new GameSession(0, "", "", false, false, 1));
    product->sessions[3] = Scoped<GameSession>(new GameSession(0, "", "", false, false, 1));
    EXPECT_EQ(product->NextSessionNumber(), 2);
    product->sessions[2] = Scoped<GameSession>(new GameSession(0, "", "", false, false, 1));
    EXPECT_EQ(product->NextSessionNumber(), 4);
    product->sessions.clear();
}

} // namespace
