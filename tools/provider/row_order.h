// The order of a table's rows by their key values. A table keeps its rows sorted in this
// order, so a row by key, or the row after a key, is a binary search.
#pragma once

#include <cstddef>
#include <vector>

#include "provider/model.h"

namespace dmi::provider {

// Key values in the order of Group::keys.
using KeyValues = std::vector<Value>;

KeyValues KeysOf(const Group &group, const Row &row);
int CompareKeys(const KeyValues &a, const KeyValues &b);

// Compares rows of one group by their keys where they lie, without copying them.
class KeyOrder {
public:
    explicit KeyOrder(const Group &group);
    int CompareToKeys(const Row &row, const KeyValues &keys) const;
    int CompareRows(const Row &a, const Row &b) const;
    bool operator()(const Row &a, const Row &b) const { return CompareRows(a, b) < 0; }

private:
    const Value &KeyOf(const Row &row, std::size_t key) const;
    std::vector<std::size_t> slots_; // index in a row of each key attribute
};

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
// `rows` are in key order. `near` is a row the answer may be at or just after (the row read
// before, when a caller walks a table): checked first, so a walk costs a few comparisons a
// row instead of a search.
std::size_t FindRow(const Group &group, const std::vector<Row> &rows, const KeyValues &keys,
                    std::size_t near = kNoRow);
// The first row whose keys come after `keys`.
std::size_t RowAfter(const Group &group, const std::vector<Row> &rows, const KeyValues &keys,
                     std::size_t near = kNoRow);
// Into its place among the group's rows, after any row with equal keys.
void InsertRow(Group &group, Row row);
void SortRows(const Group &group, std::vector<Row> &rows);

} // namespace dmi::provider
