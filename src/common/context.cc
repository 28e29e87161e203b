#include "common/context.h"

#include <mutex>

namespace tcd {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<ContextKey> key;
  std::any value;
  std::optional<Clock::time_point> deadline;  // effective (earliest) deadline
  std::shared_ptr<std::stop_source> stop;     // nearest cancellation scope
  // Links this scope to its parent's: a stop of the parent requests a stop here.
  std::shared_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::WithValue(ContextKey key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  if (node_) {
    n->deadline = node_->deadline;
    n->stop = node_->stop;
  }
  return Context(std::move(n));
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->stop = std::make_shared<std::stop_source>();
  if (node_) {
    n->deadline = node_->deadline;
    if (node_->stop) {
      std::weak_ptr<std::stop_source> weak = n->stop;
      n->link = std::make_shared<std::stop_callback<std::function<void()>>>(
          node_->stop->get_token(), std::function<void()>([weak] {
            if (auto s = weak.lock()) s->request_stop();
          }));
    }
  }
  std::shared_ptr<std::stop_source> src = n->stop;
  return {Context(std::move(n)), [src] { src->request_stop(); }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  // Deadlines are not timers and nothing can cancel this child on its own, so it shares its
  // parent's cancellation scope: one allocation instead of a stop source and a link per call
  // (this runs per published point).
  auto n = std::make_shared<Node>();
  n->parent = node_;
  if (node_) {
    n->deadline = node_->deadline;
    n->stop = node_->stop;
  }
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return Context(std::move(n));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

std::stop_token Context::StopToken() const {
  return node_ && node_->stop ? node_->stop->get_token() : std::stop_token();
}

bool Context::Done() const {
  if (!node_) return false;
  if (node_->stop && node_->stop->stop_requested()) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

}  // namespace tcd
