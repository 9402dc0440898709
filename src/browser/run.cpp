#include "browser/run.hpp"

namespace qvn::run {

Obj policy_block_obj(const PolicyBlock& block) {
  Obj out;
  out.set("kind", block.kind);
  out.set("host", block.host ? Json(*block.host) : Json());
  out.set("action", block.action);
  return out;
}

}  // namespace qvn::run
