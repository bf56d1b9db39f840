// A command run on several nodes at once: each node on a thread of its own (at most
// --parallel at a time) with a registration of its own; what each printed is kept and shown
// with the others' once all are done, tables with a NODE column and JSON as one line per
// item with a "node" member; each failure is told under its node, then in a summary.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session.h"

namespace dmi::cli {

// Runs `work(i)` for every i below `count`, on at most `parallel` threads at once; `work`
// must not throw.
void ForEachConcurrently(std::size_t count, unsigned parallel, const std::function<void(std::size_t)> &work);

// The nodes a file lists, one a line; blank lines and what follows a '#' are skipped.
std::vector<std::string> ReadNodes(const std::string &path);

// Some of several nodes failed; what() is the summary line, main exits with 1.
class NodesFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NodeFailure {
    std::string node;
    DmiFailure failure;
};
// Prints each failure with its causes under its node, then throws NodesFailed with the
// summary "2 of 5 nodes failed: a (DMIERR_SP_INACTIVE), b (...)"; nothing when none failed.
void ReportFailures(const std::vector<NodeFailure> &failures, std::size_t nodes);

// The context a command gets on `node`, one of several: its output kept in `capture`, a failed
// registration not diagnosed (that would cost a dead node a second timeout).
Context NodeContext(const Context &shared, const std::string &node, Captured *capture);

// Makes `body` the callback of `command`: run on the context as it is with one node, on each
// node with a context of its own with several.
using NodeCommand = std::function<void(Context &context)>;
void OnEachNode(CLI::App *command, Context &context, NodeCommand body);

} // namespace dmi::cli
