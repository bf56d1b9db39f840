// Listings walked page by page: the first page with DMI_FIRST, each next one with DMI_NEXT
// from the last element of the page before, fetched when the iteration reaches it.
#pragma once

#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "dmi/cpp/records.hpp"

namespace dmi {

/// An input range over every element of a listing, fetching a page at a time. Each element
/// (a view) is valid until the iteration moves on to the next page: copy what you keep. A
/// failed fetch throws dmi::Error from the iterator's increment (or from begin()); the walk
/// ends at the provider's "not found" for the first element past the last.
template <class Page>
class Paged {
    using View = std::decay_t<decltype(*std::declval<const Page &>().begin())>;

public:
    /// Fetches a page: the first when `last` is null, else the one after `*last`.
    using Fetch = std::function<Page(const View *last)>;

    /// One position of the walk; copies share it.
    class iterator {
    public:
        using iterator_concept = std::input_iterator_tag; ///< one pass only
        using value_type = View;                          ///< the view of one element
        using difference_type = std::ptrdiff_t;           ///< as input iterators need

        iterator() = default;
        /// The element here.
        View operator*() const { return state_->page[state_->at]; }
        /// On to the next element, fetching the next page when this one is done.
        iterator &operator++() {
            state_->Advance();
            return *this;
        }
        /// On to the next element.
        void operator++(int) { ++*this; }
        /// True once the walk is past its last element.
        friend bool operator==(const iterator &i, std::default_sentinel_t) { return !i.state_ || i.state_->done; }

    private:
        friend class Paged;
        struct State {
            Fetch fetch;
            DmiUnsigned pageSize;
            Page page;
            std::size_t at = 0;
            bool done = false;

            void Load(const View *last) {
                page = fetch(last);
                at = 0;
                done = page.empty();
            }
            void Advance() {
                if (++at < page.size()) return;
                // A short page is the last: the provider had no more.
                if (pageSize == 0 || page.size() < pageSize) {
                    done = true;
                    return;
                }
                const View last = page[page.size() - 1];
                Page next = fetch(&last);
                page = std::move(next);
                at = 0;
                done = page.empty();
            }
        };
        std::shared_ptr<State> state_;
    };

    /// A walk that fetches with `fetch`, `pageSize` elements a page (0: all in one).
    Paged(Fetch fetch, DmiUnsigned pageSize) : fetch_(std::move(fetch)), pageSize_(pageSize) {}
    /// Fetches the first page and stands at its first element.
    iterator begin() const {
        iterator i;
        i.state_ = std::make_shared<typename iterator::State>(typename iterator::State{fetch_, pageSize_, {}});
        i.state_->Load(nullptr);
        return i;
    }
    /// The end of the walk.
    std::default_sentinel_t end() const { return {}; }

private:
    Fetch fetch_;
    DmiUnsigned pageSize_;
};

} // namespace dmi
