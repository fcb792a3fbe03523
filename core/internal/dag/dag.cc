/*
 * Orders a directed graph topologically and finds cycles in it, both without recursion. The two
 * functions share no state, so a caller can sort first and ask for cycles only when sorting
 * returns false.
 */
#include "core/internal/dag/dag.h"

#include <algorithm>

namespace kes::dag {

// Repeatedly takes the first node without unsorted predecessors. Both ends of every edge need to
// be in nodes, or the counts do not work out.
bool TopologicalSort(const std::set<int64_t>& nodes, const Edges& out, const std::function<bool(int64_t, int64_t)>& less,
                     std::vector<int64_t>& sorted) {
  auto cmp = [&](int64_t a, int64_t b) {
    if (less) {
      if (less(a, b)) return true;
      if (less(b, a)) return false;
    }
    // The id settles ties, because a set treats equivalent elements as one and would drop the
    // second node.
    return a < b;
  };
  std::map<int64_t, size_t> in_degree;
  for (int64_t id : nodes) in_degree[id];
  for (const auto& [from, tos] : out) {
    for (int64_t to : tos) ++in_degree[to];
  }
  std::set<int64_t, decltype(cmp)> ready(cmp);
  for (int64_t id : nodes) {
    if (in_degree[id] == 0) ready.insert(id);
  }
  sorted.clear();
  sorted.reserve(nodes.size());
  while (!ready.empty()) {
    const int64_t id = *ready.begin();
    ready.erase(ready.begin());
    sorted.push_back(id);
    if (auto it = out.find(id); it != out.end()) {
      for (int64_t to : it->second) {
        if (--in_degree[to] == 0) ready.insert(to);
      }
    }
  }
  // Nodes on or behind a cycle never reach in-degree zero. With 1→2, 2→3 and 3→2, only 1 is
  // sorted, so the result is cleared.
  if (sorted.size() != nodes.size()) {
    sorted.clear();
    return false;
  }
  return true;
}

std::vector<std::vector<int64_t>> Cycles(const std::set<int64_t>& nodes, const Edges& out, size_t max) {
  std::vector<std::vector<int64_t>> found;
  if (max == 0) return found;
  std::map<int64_t, int> color;  // 0 unvisited, 1 on the path, 2 done
  std::vector<int64_t> path;
  // An explicit stack of (node, next edge to look at), so deep graphs cannot exhaust the stack.
  struct Frame {
    int64_t id;
    std::set<int64_t>::const_iterator next, end;
  };
  static const std::set<int64_t> kNone;
  std::vector<Frame> stack;
  auto push = [&](int64_t id) {
    color[id] = 1;
    path.push_back(id);
    auto it = out.find(id);
    const std::set<int64_t>& tos = it == out.end() ? kNone : it->second;
    stack.push_back({id, tos.begin(), tos.end()});
  };
  for (int64_t root : nodes) {
    if (color[root] != 0) continue;
    push(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.end) {
        color[f.id] = 2;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      // Advances before push, which may reallocate the stack and leave f dangling.
      const int64_t to = *f.next++;
      // An edge back onto the path closes a cycle: with path 1, 2, 3 and an edge to 2, the cycle
      // is 2, 3, 2.
      if (color[to] == 1) {
        auto start = std::find(path.begin(), path.end(), to);
        std::vector<int64_t> cycle(start, path.end());
        cycle.push_back(to);
        found.push_back(std::move(cycle));
        if (found.size() >= max) return found;
      } else if (color[to] == 0) {
        push(to);
      }
    }
  }
  return found;
}

}  // namespace kes::dag
