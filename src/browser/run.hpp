#pragma once
// Records of one browser run that the agent reads beside the action records.

#include "browser/obj.hpp"
#include "browser/policy_block.hpp"

namespace qvn::run {

// {`kind`, `host` (text, or null without one), `action`}.
Obj policy_block_obj(const PolicyBlock& block);

}  // namespace qvn::run
