#pragma once
// Records of one browser run that the agent reads beside the action records: the head every
// action record starts with, the record of a failed action, the object of a run that could not
// start, and the policy block.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/obj.hpp"
#include "browser/policy_block.hpp"

namespace qvn::run {

// `i`, then a copy of the action's `type` (whatever its kind) when the action has one.
Obj head(const nlohmann::json& action, std::uint64_t i);

// `head`, `ok` false, `error`.
Obj error_record(const nlohmann::json& action, std::uint64_t i, std::string error);

// A run that failed before any action ran: `ok` false, `results` [], `error`.
Obj failed(std::string message);

// {`kind`, `host` (text, or null without one), `action`}.
Obj policy_block_obj(const PolicyBlock& block);

}  // namespace qvn::run
