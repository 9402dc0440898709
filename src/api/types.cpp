/*
 * Decodes the task records from JSON through one shared reader, `Members`. Each `decode` lists its
 * wire keys, reads the fields in that same order and lets `finish` return the record or nothing.
 * The reader keeps a position and a sticky failure flag, so the decoders need no check after each
 * read. Nested records and lists call the `decode` of their own type, and a failure there fails
 * the outer record too.
 */
#include "api/types.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {
namespace {

// Reads a record's members one after the other in declaration order, from either wire form.
// The first failure sticks; later reads then do nothing.
class Members {
 public:
  // An array must have as many elements as there are keys: four elements for five keys fail at
  // once, even if the lacking one is optional. This check also keeps the unchecked array index in
  // `next` within range.
  Members(const nlohmann::json& value, std::span<const std::string_view> keys)
      : value_(value), keys_(keys), ok_(value.is_object() || (value.is_array() && value.size() == keys.size())) {}

  bool ok() const noexcept { return ok_; }

  void text(std::string& out) {
    const nlohmann::json* v = next();
    if (v != nullptr && v->is_string()) {
      out = v->get<std::string>();
    } else {
      ok_ = false;
    }
  }

  // An absent member leaves `out` empty and is no failure; a present one of another type is. After
  // an earlier failure this reads as absent too, but the flag is already down.
  void text(std::optional<std::string>& out) {
    if (const nlohmann::json* v = next_present(); v != nullptr) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        ok_ = false;
      }
    }
  }

  void number(std::optional<double>& out) {
    if (const nlohmann::json* v = next_present(); v != nullptr) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        ok_ = false;
      }
    }
  }

  void boolean(std::optional<bool>& out) {
    if (const nlohmann::json* v = next_present(); v != nullptr) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        ok_ = false;
      }
    }
  }

  // Integers written without fraction or exponent only: the parser keeps those as integers.
  void integer(std::int64_t& out) {
    const nlohmann::json* v = next();
    // The parser stores non-negative integers as unsigned, so the upper bound is tested in that
    // type before converting: 9223372036854775807 passes, 9223372036854775808 is refused instead
    // of turning negative. Negative values are stored signed and need no bound.
    if (v != nullptr && v->is_number_integer() &&
        (!v->is_number_unsigned() ||
         v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      out = v->get<std::int64_t>();
    } else {
      ok_ = false;
    }
  }

  void integer(std::uint64_t& out) {
    const nlohmann::json* v = next();
    // The sign is tested before converting, because -1 would otherwise become
    // 18446744073709551615.
    if (v != nullptr && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
      out = v->get<std::uint64_t>();
    } else {
      ok_ = false;
    }
  }

  template <class T>
  void record(T& out) {
    const nlohmann::json* v = next();
    if (v == nullptr) {
      ok_ = false;
    } else if (auto r = T::decode(*v)) {
      out = std::move(*r);
    } else {
      ok_ = false;
    }
  }

  template <class T>
  void record(std::optional<T>& out) {
    if (const nlohmann::json* v = next_present(); v != nullptr) {
      if (auto r = T::decode(*v)) {
        out = std::move(*r);
      } else {
        ok_ = false;
      }
    }
  }

  // An empty array is a valid list; a missing or null one fails. Elements read before a bad one
  // stay in `out`, but `finish` then discards the whole record.
  template <class T>
  void list(std::vector<T>& out) {
    const nlohmann::json* v = next();
    if (v == nullptr || !v->is_array()) {
      ok_ = false;
      return;
    }
    out.reserve(v->size());
    for (const auto& element : *v) {
      auto r = T::decode(element);
      if (!r) {
        ok_ = false;
        return;
      }
      out.push_back(std::move(*r));
    }
  }

  // The record when every read succeeded.
  template <class T>
  std::optional<T> finish(T&& record) const {
    if (!ok_) return std::nullopt;
    return std::optional<T>(std::move(record));
  }

 private:
  // The next member in declaration order; nullptr when it is missing or an earlier read failed.
  const nlohmann::json* next() {
    // The position advances on each read, whatever its outcome, so the n-th read belongs to the
    // n-th key. A decoder must not make more reads than it has keys.
    const std::size_t i = index_++;
    if (!ok_) return nullptr;
    if (value_.is_array()) return &value_[i];
    const auto it = value_.find(keys_[i]);
    return it == value_.end() ? nullptr : &*it;
  }

  // Like next(), for an optional member: missing and null both read as absent.
  const nlohmann::json* next_present() {
    const nlohmann::json* v = next();
    return v != nullptr && v->is_null() ? nullptr : v;
  }

  // A reference, so the JSON value must outlive the reader.
  const nlohmann::json& value_;
  std::span<const std::string_view> keys_;
  std::size_t index_ = 0;
  bool ok_;
};

}  // namespace

std::optional<Isolation> Isolation::decode(const nlohmann::json& value) {
  // Keys and reads pair up by position: the third read takes "worktreeRel" into `worktree_rel`.
  // Swapping two reads of the same type still compiles but exchanges their values.
  static constexpr std::string_view kKeys[] = {"state", "branch", "worktreeRel", "rootRel", "outcome", "ignoredOnly", "reason"};
  Members m(value, kKeys);
  Isolation r;
  m.text(r.state);
  m.text(r.branch);
  m.text(r.worktree_rel);
  m.text(r.root_rel);
  m.text(r.outcome);
  m.boolean(r.ignored_only);
  m.text(r.reason);
  return m.finish(std::move(r));
}

std::optional<Task> Task::decode(const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"id", "status", "goal", "progress", "result", "error", "executor", "device_id", "folder_rel",
                    "created_at", "updated_at", "resumable", "isolation"};
  Members m(value, kKeys);
  Task r;
  m.text(r.id);
  m.text(r.status);
  m.text(r.goal);
  m.number(r.progress);
  m.text(r.result);
  m.text(r.error);
  m.text(r.executor);
  m.text(r.device_id);
  m.text(r.folder_rel);
  m.text(r.created_at);
  m.text(r.updated_at);
  m.boolean(r.resumable);
  // Null or missing leaves the task without isolation; a malformed one fails the task, and with it
  // a list that holds it.
  m.record(r.isolation);
  return m.finish(std::move(r));
}

std::optional<TaskStep> TaskStep::decode(const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"step_number", "step_type", "tool_name", "content", "created_at"};
  Members m(value, kKeys);
  TaskStep r;
  // Signed, so a negative step number is accepted, unlike the list's `total`.
  m.integer(r.step_number);
  m.text(r.step_type);
  m.text(r.tool_name);
  m.text(r.content);
  m.text(r.created_at);
  return m.finish(std::move(r));
}

std::optional<TaskList> TaskList::decode(const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"tasks", "total"};
  Members m(value, kKeys);
  TaskList r;
  m.list(r.tasks);
  // Required, and not compared with the number of tasks received.
  m.integer(r.total);
  return m.finish(std::move(r));
}

std::optional<TaskDetail> TaskDetail::decode(const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"task", "steps"};
  Members m(value, kKeys);
  TaskDetail r;
  m.record(r.task);
  m.list(r.steps);
  return m.finish(std::move(r));
}

}  // namespace qvn
