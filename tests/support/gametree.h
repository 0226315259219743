// A temporary game tree (basedir/baseq2/maps and basedir/baseq2/demos) holding
// copies of the sample map and recordings and symbolic links to the shared
// fixtures that are there; removed with everything in it when the handle goes
// away.
#pragma once
#include <string>

#include "tests/support/fixtures.h"

namespace cinetest {

class GameTree {
public:
    GameTree();   // the sample and every fixture map and demo
    ~GameTree();
    GameTree(const GameTree&) = delete;
    GameTree& operator=(const GameTree&) = delete;

    const std::string& Basedir() const { return root_; }
    // Path under the tree's baseq2 directory.
    std::string Path(const std::string& rel) const { return root_ + "/baseq2/" + rel; }
    // Adds a link baseq2/<rel> -> target, or a file with the given bytes.
    bool Link(const std::string& rel, const std::string& target);
    bool Write(const std::string& rel, const std::string& bytes);
    bool Remove(const std::string& rel);

private:
    std::string root_;
};

} // namespace cinetest
