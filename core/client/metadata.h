// Request metadata: header-like keys with lists of values, looked up without regard to case.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kes::client {

// The map given to NewMetadata.
using MetadataMap = std::unordered_map<std::string, std::vector<std::string>>;

// Immutable request metadata. Copies share the same map, so a Metadata is cheap to pass around and
// safe to read from any number of threads. A default-constructed Metadata has no keys.
class Metadata {
 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Map = std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>;

 public:
  // The stored keys (lower case), in no defined order. The range keeps the map alive, so it may
  // outlive the Metadata it came from; leave a range-for early with break to stop the walk.
  class KeyRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string*;
      using reference = const std::string&;

      iterator() = default;
      reference operator*() const { return it_->first; }
      pointer operator->() const { return &it_->first; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++it_;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }

     private:
      friend class KeyRange;
      explicit iterator(Map::const_iterator it) : it_(it) {}
      Map::const_iterator it_;
    };

    iterator begin() const { return iterator(map().begin()); }
    iterator end() const { return iterator(map().end()); }
    size_t size() const { return map().size(); }
    bool empty() const { return map().empty(); }

   private:
    friend class Metadata;
    explicit KeyRange(std::shared_ptr<const Map> data) : data_(std::move(data)) {}
    const Map& map() const;
    std::shared_ptr<const Map> data_;
  };

  Metadata() = default;

  // A copy of the values stored under key, looked up in lower case; empty when the key is absent
  // or has no values. The caller may change the returned list freely.
  std::vector<std::string> Get(std::string_view key) const;

  // The stored keys; see KeyRange.
  KeyRange Keys() const { return KeyRange(data_); }

 private:
  friend Metadata NewMetadata(MetadataMap md);
  std::shared_ptr<const Map> data_;
};

// Metadata holding every entry of md under its key in lower case (see lower.h for the mapping).
// The value lists are moved in, not copied. When several keys differ only in case, the entry whose
// key is already in lower case wins, and otherwise the one whose key is first in byte order.
Metadata NewMetadata(MetadataMap md);

}  // namespace kes::client
