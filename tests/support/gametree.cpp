/*
 * Builds a throwaway game directory, lets a test add, replace or drop files in it, and deletes it
 * at the end. Errors while filling the tree are dropped, so a missing fixture directory just
 * leaves fewer files.
 */
#include "tests/support/gametree.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace cinetest {

GameTree::GameTree()
{
    std::string tmpl = (fs::temp_directory_path() / "cinehall-tree-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return;
    // Stays empty when mkdtemp fails, which the destructor relies on to delete nothing.
    root_ = tmpl;
    std::error_code ec;
    for (const char* sub : {"maps", "demos"}) {
        fs::create_directories(fs::path(root_) / "baseq2" / sub, ec);
        // Link targets are made absolute because a relative one would be resolved from the link's
        // own directory.
        for (const auto& e : fs::directory_iterator(fs::path(FixtureDir()) / sub, ec))
            fs::create_symlink(fs::absolute(e.path()), fs::path(root_) / "baseq2" / sub / e.path().filename(), ec);
    }
    // Copies, not links: a test may write over them (mksample into the tree).
    for (const char* rel : {"maps/sample.bsp", "demos/sample.dm2", "demos/sample.rla"})
        fs::copy_file(SamplePath(rel), fs::path(root_) / "baseq2" / rel, ec);
}

GameTree::~GameTree()
{
    if (root_.empty())
        return;
    std::error_code ec;
    fs::remove_all(root_, ec); // removes the links, never their targets
}

bool GameTree::Link(const std::string& rel, const std::string& target)
{
    std::error_code ec;
    fs::path p = fs::path(root_) / "baseq2" / rel;
    fs::create_directories(p.parent_path(), ec);
    // create_symlink fails on a name that exists, so the old entry goes first; only the link
    // step's error decides the result.
    fs::remove(p, ec);
    fs::create_symlink(target, p, ec);
    return !ec;
}

bool GameTree::Write(const std::string& rel, const std::string& bytes)
{
    std::error_code ec;
    fs::path p = fs::path(root_) / "baseq2" / rel;
    fs::create_directories(p.parent_path(), ec);
    // Without this, writing to a linked fixture would follow the link and overwrite the shared
    // file.
    fs::remove(p, ec);
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

bool GameTree::Remove(const std::string& rel)
{
    std::error_code ec;
    return fs::remove(fs::path(root_) / "baseq2" / rel, ec);
}

} // namespace cinetest
