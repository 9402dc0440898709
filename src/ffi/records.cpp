/*
 * Gives the boundary records their checks, texts and hashes. Numbers from outside become enum
 * cases only after a range check, and errors become texts built from a fixed prefix and a case
 * name. The ApiCallError factories keep the rule that a status is present exactly for the cases
 * that carry one. The hash_value functions feed their fields in a fixed order through one Hasher,
 * which also handles optionals, vectors and nested records.
 */
#include "ffi/records.hpp"

#include <array>
#include <functional>
#include <type_traits>

namespace qvn::ffi {

Expected<ConfirmChoice, std::string> confirm_choice_from_tag(std::uint64_t tag) {
  // The cast below would accept any number, so the range is checked first: 0 and 4 are refused
  // with the number in the message, 1 to 3 pass.
  if (tag < 1 || tag > 3) return unexpected("Invalid ConfirmChoice enum value: " + std::to_string(tag));
  return static_cast<ConfirmChoice>(tag);
}

const char* event_name(const HostEvent& event) {
  // Indexed by the variant's position, so the names must stand in the order of HostEvent's
  // alternatives. A new alternative needs its name at the same place: a list that is too short
  // still compiles and leaves null pointers at its end.
  static constexpr std::array<const char*, std::variant_size_v<HostEvent>> kNames = {
      "status",  "endpoints", "connected",       "disconnected",   "confirm",        "autoApprove",
      "taskEnd", "approvalPending", "browserControl", "browserStopped", "exited"};
  return kNames[event.index()];
}

namespace {

const char* case_name(HostError e) {
  switch (e) {
    case HostError::Stopped: return "Stopped";
    case HostError::Internal: return "Internal";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about a case that was left out.
  return "?";
}

const char* case_name(HostStartError e) {
  switch (e) {
    case HostStartError::ApiKeyRequired: return "ApiKeyRequired";
    case HostStartError::KeyInEnvironment: return "KeyInEnvironment";
    case HostStartError::ThreadFailed: return "ThreadFailed";
  }
  return "?";
}

const char* case_name(ApiCallError::Case c) {
  using C = ApiCallError::Case;
  switch (c) {
    case C::InvalidInput: return "InvalidInput";
    case C::Authentication: return "Authentication";
    case C::Forbidden: return "Forbidden";
    case C::RateLimited: return "RateLimited";
    case C::Http: return "Http";
    case C::Server: return "Server";
    case C::Network: return "Network";
    case C::Timeout: return "Timeout";
    case C::Decode: return "Decode";
    case C::ResponseTooLarge: return "ResponseTooLarge";
    case C::Internal: return "Internal";
  }
  return "?";
}

// The one list of cases that have an HTTP status; both factories consult it, so a new status case
// must be added here too.
bool carries_status(ApiCallError::Case c) {
  using C = ApiCallError::Case;
  return c == C::Authentication || c == C::Forbidden || c == C::RateLimited || c == C::Http || c == C::Server;
}

// Hash combining over the fields in order, with a distinct mark for an absent optional.
class Hasher {
 public:
  template <class T>
  Hasher& add(const T& v) {
    // Enums are hashed by their underlying number. A type with its own hash_value uses that, which
    // lets one record be a field of another, and the remaining types fall back to std::hash.
    if constexpr (std::is_enum_v<T>) {
      mix(std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v)));
    } else if constexpr (requires { hash_value(v); }) {
      mix(hash_value(v));
    } else {
      mix(std::hash<T>{}(v));
    }
    return *this;
  }
  template <class T>
  Hasher& add(const std::optional<T>& v) {
    // The presence mark goes in first, so an absent number mixes just 0 while a present 0 mixes 1
    // and then the hash of 0.
    mix(v.has_value() ? 1 : 0);
    if (v) add(*v);
    return *this;
  }
  template <class T>
  Hasher& add(const std::vector<T>& v) {
    // The length goes in before the elements, so an empty vector still leaves a trace and the
    // elements of two neighbouring vectors cannot shift from one to the other unnoticed.
    mix(v.size());
    for (const auto& e : v) add(e);
    return *this;
  }
  std::size_t done() const { return seed_; }

 private:
  // The shifted old seed takes part in each step, so the order of the fields matters. The added
  // constant makes even a zero hash change a zero seed.
  void mix(std::size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  std::size_t seed_ = 0;
};

}  // namespace

std::string description(HostError error) { return std::string("QvnFfi.HostError.") + case_name(error); }

std::string description(HostStartError error) {
  return std::string("QvnFfi.HostStartError.") + case_name(error);
}

std::string description(const ApiCallError& error) {
  std::string text = std::string("QvnFfi.ApiCallError.") + case_name(error.kind());
  // Http with status 404 reads "QvnFfi.ApiCallError.Http(status: 404)"; Timeout, which has no
  // status, ends after its name.
  if (error.status()) text += "(status: " + std::to_string(*error.status()) + ")";
  return text;
}

ApiCallError ApiCallError::plain(Case kind) {
  // A status case without its status would not be a value of this type; keep the case with 0.
  return carries_status(kind) ? ApiCallError(kind, std::uint16_t{0}) : ApiCallError(kind, std::nullopt);
}

ApiCallError ApiCallError::with_status(Case kind, std::uint16_t status) {
  // A status given for a case that carries none is dropped: Timeout with 504 becomes a plain
  // Timeout.
  return carries_status(kind) ? ApiCallError(kind, status) : ApiCallError(kind, std::nullopt);
}

// For this and the hashes below, equal values must give equal hashes, so a field that equality
// ignores must not be added.
std::size_t hash_value(const HostConfig& v) { return Hasher().add(v.server).add(v.browserEnabled).done(); }

std::size_t hash_value(const Endpoints& v) {
  return Hasher().add(v.bridgeUrl).add(v.webUrl).add(v.discovered).done();
}

std::size_t hash_value(const HostEvent& v) {
  Hasher h;
  // The alternative's position goes in first, so connected and disconnected with the same folder
  // feed the hash differently. browserStopped matches no branch below and is hashed by its
  // position alone.
  h.add(v.index());
  std::visit(
      [&h](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        namespace he = host_event;
        if constexpr (std::is_same_v<E, he::status>) h.add(e.folder).add(e.text).add(e.code).add(e.arg);
        else if constexpr (std::is_same_v<E, he::endpoints>) h.add(e.bridgeUrl).add(e.webUrl).add(e.discovered);
        else if constexpr (std::is_same_v<E, he::connected> || std::is_same_v<E, he::disconnected>) h.add(e.folder);
        else if constexpr (std::is_same_v<E, he::confirm>)
          h.add(e.id).add(e.command).add(e.taskId).add(e.base).add(e.folder).add(e.sandbox);
        else if constexpr (std::is_same_v<E, he::autoApprove>) h.add(e.count);
        else if constexpr (std::is_same_v<E, he::taskEnd>) h.add(e.taskId).add(e.folder);
        else if constexpr (std::is_same_v<E, he::approvalPending>) h.add(e.taskId).add(e.toolName).add(e.folder);
        else if constexpr (std::is_same_v<E, he::browserControl>) h.add(e.user);
        else if constexpr (std::is_same_v<E, he::exited>) h.add(e.code);
      },
      v);
  return h.done();
}

std::size_t hash_value(const ApiCallError& v) { return Hasher().add(v.kind()).add(v.status()).done(); }

std::size_t hash_value(const IsolationRecord& v) {
  return Hasher()
      .add(v.state).add(v.branch).add(v.worktreeRel).add(v.rootRel).add(v.outcome).add(v.ignoredOnly).add(v.reason)
      .done();
}

std::size_t hash_value(const TaskRow& v) {
  return Hasher()
      .add(v.id).add(v.status).add(v.goal).add(v.folderRel).add(v.error).add(v.createdAt).add(v.updatedAt)
      .add(v.isolation)
      .done();
}

std::size_t hash_value(const StepRow& v) {
  return Hasher().add(v.stepNumber).add(v.stepType).add(v.toolName).add(v.content).add(v.createdAt).done();
}

// The rows are mixed in list order, so the same tasks in another order feed the hash differently.
std::size_t hash_value(const TaskListRecord& v) { return Hasher().add(v.tasks).done(); }

std::size_t hash_value(const TaskDetailRecord& v) { return Hasher().add(v.task).add(v.steps).done(); }

}  // namespace qvn::ffi
