#include "base/error.h"

#include <utility>

namespace tvn {

Error::Rep::~Rep() {
  // Releases a long chain of causes one link at a time instead of through
  // nested destructors, which could exhaust the stack.
  std::vector<std::shared_ptr<Rep>> pending;
  for (Error& cause : causes)
    pending.push_back(std::move(cause.rep_));
  causes.clear();
  while (!pending.empty()) {
    std::shared_ptr<Rep> rep = std::move(pending.back());
    pending.pop_back();
    if (rep != nullptr && rep.use_count() == 1) {
      for (Error& cause : rep->causes)
        pending.push_back(std::move(cause.rep_));
      rep->causes.clear();
    }
  }
}

Error Error::New(std::string text) {
  return Error(std::make_shared<Rep>(std::move(text), std::vector<Error>{}));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<Rep>(std::move(text), std::move(causes)));
}

Error Error::WithCode(std::string text, std::uint32_t code) {
  return Error(std::make_shared<Rep>(std::move(text), std::vector<Error>{}, code));
}

std::optional<std::uint32_t> Error::Code() const {
  std::vector<const Error*> pending{this};
  while (!pending.empty()) {
    const Error* current = pending.back();
    pending.pop_back();
    if (current->rep_->code.has_value()) return current->rep_->code;
    // Reversed so that the first cause is searched first.
    for (auto it = current->rep_->causes.rbegin(); it != current->rep_->causes.rend(); ++it)
      pending.push_back(&*it);
  }
  return std::nullopt;
}

bool Error::Is(const Error& target) const {
  // Iterative walk: error chains built from untrusted depth (say, one wrap per
  // retry) must not be able to exhaust the stack.
  std::vector<const Error*> pending{this};
  while (!pending.empty()) {
    const Error* current = pending.back();
    pending.pop_back();
    if (current->rep_ == target.rep_) return true;
    for (const Error& cause : current->rep_->causes)
      pending.push_back(&cause);
  }
  return false;
}

Result<void> Join(std::vector<Error> errors) {
  if (errors.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Text();
  }
  return Error::Wrapping(std::move(text), std::move(errors));
}

}  // namespace tvn
