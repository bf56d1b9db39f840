#include "provider/row_order.h"

#include <algorithm>
#include <string>

namespace dmi::provider {

KeyValues KeysOf(const Group &group, const Row &row) {
    KeyValues keys;
    keys.reserve(group.keys.size());
    for (DmiId key : group.keys) {
        std::size_t index = AttributeIndex(group, key);
        keys.push_back(index < row.size() ? row[index] : Value{});
    }
    return keys;
}

int CompareKeys(const KeyValues &a, const KeyValues &b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (int order = CompareValues(a[i], b[i]); order != 0) return order;
    }
    return a.size() < b.size() ? -1 : (a.size() == b.size() ? 0 : 1);
}

KeyOrder::KeyOrder(const Group &group) {
    slots_.reserve(group.keys.size());
    for (DmiId key : group.keys) slots_.push_back(AttributeIndex(group, key));
}

const Value &KeyOrder::KeyOf(const Row &row, std::size_t key) const {
    static const Value kAbsent;
    std::size_t slot = slots_[key];
    return slot < row.size() ? row[slot] : kAbsent;
}

int KeyOrder::CompareToKeys(const Row &row, const KeyValues &keys) const {
    for (std::size_t i = 0; i < slots_.size() && i < keys.size(); ++i) {
        if (int order = CompareValues(KeyOf(row, i), keys[i]); order != 0) return order;
    }
    return slots_.size() < keys.size() ? -1 : (slots_.size() == keys.size() ? 0 : 1);
}

int KeyOrder::CompareRows(const Row &a, const Row &b) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (int order = CompareValues(KeyOf(a, i), KeyOf(b, i)); order != 0) return order;
    }
    return 0;
}

namespace {

// Whether `at` is where the rows of keys not below `keys` (or, with `after`, above them) begin.
bool Bounds(const KeyOrder &order, const std::vector<Row> &rows, const KeyValues &keys, std::size_t at, bool after) {
    if (at > rows.size()) return false;
    auto before = [&](const Row &row) {
        const int c = order.CompareToKeys(row, keys);
        return after ? c <= 0 : c < 0;
    };
    return (at == 0 || before(rows[at - 1])) && (at == rows.size() || !before(rows[at]));
}

std::size_t Bound(const KeyOrder &order, const std::vector<Row> &rows, const KeyValues &keys, std::size_t near,
                  bool after) {
    if (near != kNoRow) {
        for (std::size_t at : {near, near + 1})
            if (Bounds(order, rows, keys, at, after)) return at;
    }
    if (after) {
        return static_cast<std::size_t>(
            std::upper_bound(rows.begin(), rows.end(), keys,
                             [&](const KeyValues &wanted, const Row &row) { return order.CompareToKeys(row, wanted) > 0; }) -
            rows.begin());
    }
    return static_cast<std::size_t>(
        std::lower_bound(rows.begin(), rows.end(), keys,
                         [&](const Row &row, const KeyValues &wanted) { return order.CompareToKeys(row, wanted) < 0; }) -
        rows.begin());
}

} // namespace

std::size_t FindRow(const Group &group, const std::vector<Row> &rows, const KeyValues &keys, std::size_t near) {
    KeyOrder order(group);
    const std::size_t at = Bound(order, rows, keys, near, false);
    if (at == rows.size() || order.CompareToKeys(rows[at], keys) != 0) return kNoRow;
    return at;
}

std::size_t RowAfter(const Group &group, const std::vector<Row> &rows, const KeyValues &keys, std::size_t near) {
    KeyOrder order(group);
    const std::size_t at = Bound(order, rows, keys, near, true);
    return at == rows.size() ? kNoRow : at;
}

void InsertRow(Group &group, Row row) {
    KeyOrder order(group);
    auto at = std::upper_bound(group.rows.begin(), group.rows.end(), row, order);
    group.rows.insert(at, std::move(row));
}

void SortRows(const Group &group, std::vector<Row> &rows) {
    std::stable_sort(rows.begin(), rows.end(), KeyOrder(group));
}

} // namespace dmi::provider
