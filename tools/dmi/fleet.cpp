#include "fleet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "status_names.h"

namespace dmi::cli {

void ForEachConcurrently(std::size_t count, unsigned parallel, const std::function<void(std::size_t)> &work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> threads;
    std::size_t wanted = std::min<std::size_t>(std::max(parallel, 1u), count);
    try {
        for (std::size_t t = 1; t < wanted; ++t) threads.emplace_back(worker);
    } catch (const std::system_error &) {
        // Out of threads: those started, and this one, share the work.
    }
    worker();
    for (std::thread &t : threads) t.join();
}

std::vector<std::string> ReadNodes(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read the node list " + path + ": " + std::strerror(errno));
    std::vector<std::string> nodes;
    for (std::string line; std::getline(in, line);) {
        line.erase(std::min(line.find('#'), line.size()));
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        nodes.push_back(line.substr(first, line.find_last_not_of(" \t\r") + 1 - first));
    }
    if (in.bad()) throw std::invalid_argument("cannot read the node list " + path + ": " + std::strerror(errno));
    if (nodes.empty()) throw std::invalid_argument("the node list " + path + " names no node");
    return nodes;
}

void ReportFailures(const std::vector<NodeFailure> &failures, std::size_t nodes) {
    if (failures.empty()) return;
    std::string summary = std::to_string(failures.size()) + " of " + std::to_string(nodes) + " nodes failed:";
    for (const NodeFailure &f : failures) {
        std::cerr << "dmi: " << f.node << ": " << f.failure.what() << '\n';
        for (const std::string &cause : f.failure.causes()) std::cerr << "dmi: " << f.node << ": " << cause << '\n';
        const char *name = DmiStatusName(f.failure.status());
        summary += (&f == &failures.front() ? " " : ", ") + f.node + " (" +
                   (name ? std::string(name) : DescribeStatus(f.failure.status())) + ")";
    }
    throw NodesFailed(summary);
}

Context NodeContext(const Context &shared, const std::string &node, Captured *capture) {
    Context context{shared.connection, shared.output, {}, shared.parallel};
    context.connection.node = node;
    context.connection.diagnose = false;
    context.output.capture = capture;
    return context;
}

namespace {

struct NodeRun {
    Captured output;
    std::optional<DmiFailure> failure;
    std::exception_ptr error; // not the node's doing (a usage error): the same on every node
};

// One table of every node's rows: the node first, then the columns of all, as first seen.
Table Merge(const std::vector<std::string> &nodes, const std::vector<NodeRun> &runs) {
    std::vector<std::string> headers{"NODE"};
    for (const NodeRun &run : runs)
        for (const std::string &h : run.output.table ? run.output.table->headers() : std::vector<std::string>{})
            if (std::find(headers.begin() + 1, headers.end(), h) == headers.end()) headers.push_back(h);
    Table merged(headers);
    for (std::size_t n = 0; n < runs.size(); ++n) {
        const std::optional<Table> &table = runs[n].output.table;
        if (!table) continue;
        std::vector<std::size_t> at;
        for (const std::string &h : table->headers())
            at.push_back(std::find(headers.begin() + 1, headers.end(), h) - headers.begin());
        for (const std::vector<std::string> &row : table->rows()) {
            std::vector<std::string> cells(headers.size());
            cells[0] = nodes[n];
            for (std::size_t c = 0; c < row.size() && c < at.size(); ++c) cells[at[c]] = row[c];
            merged.Row(std::move(cells));
        }
    }
    return merged;
}

void PrintJsonLines(const std::string &node, const nlohmann::json &data) {
    auto line = [&node](nlohmann::json item) {
        if (!item.is_object()) {
            nlohmann::json wrapped = nlohmann::json::object();
            wrapped["value"] = std::move(item);
            item = std::move(wrapped);
        }
        item["node"] = node;
        std::cout << item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    };
    if (!data.is_array()) return line(data);
    for (const nlohmann::json &item : data) line(item);
}

// Text that a command printed, each line after its node.
void PrintText(const std::vector<std::string> &nodes, const std::vector<NodeRun> &runs) {
    std::size_t width = 0;
    for (std::size_t n = 0; n < runs.size(); ++n)
        if (!runs[n].output.table && !runs[n].failure) width = std::max(width, nodes[n].size());
    for (std::size_t n = 0; n < runs.size(); ++n) {
        if (runs[n].output.table || runs[n].failure) continue;
        const std::string &text = runs[n].output.text;
        if (text.empty()) std::cout << nodes[n] << '\n';
        std::string node = nodes[n];
        node.resize(width, ' ');
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            std::cout << node << "  " << text.substr(start, end - start) << '\n';
            start = end + 1;
        }
    }
}

void Print(const Context &context, const std::vector<NodeRun> &runs) {
    if (context.output.json) {
        for (std::size_t n = 0; n < runs.size(); ++n)
            if (!runs[n].failure) PrintJsonLines(context.nodes[n], runs[n].output.json);
        return;
    }
    bool tables = std::any_of(runs.begin(), runs.end(), [](const NodeRun &r) { return r.output.table.has_value(); });
    if (tables) Merge(context.nodes, runs).Print(std::cout);
    PrintText(context.nodes, runs);
}

void RunEverywhere(const Context &context, const NodeCommand &body) {
    std::vector<NodeRun> runs(context.nodes.size());
    ForEachConcurrently(runs.size(), context.parallel, [&](std::size_t n) {
        NodeRun &run = runs[n];
        Context own = NodeContext(context, context.nodes[n], &run.output);
        LeadNode lead(context.nodes[n]);
        try {
            body(own);
        } catch (const DmiFailure &e) {
            run.failure = e;
        } catch (...) {
            run.error = std::current_exception();
        }
    });
    for (const NodeRun &run : runs)
        if (run.error) std::rethrow_exception(run.error);
    Print(context, runs);
    std::vector<NodeFailure> failures;
    for (std::size_t n = 0; n < runs.size(); ++n)
        if (runs[n].failure) failures.push_back({context.nodes[n], *runs[n].failure});
    ReportFailures(failures, runs.size());
}

} // namespace

void OnEachNode(CLI::App *command, Context &context, NodeCommand body) {
    command->callback([&context, body = std::move(body)] {
        if (context.nodes.empty()) return body(context);
        RunEverywhere(context, body);
    });
}

} // namespace dmi::cli
