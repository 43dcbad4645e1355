#include "collector/verdict.h"

namespace collector {

const char* Verdict(const types::ExternalNicInfo& last, double share) {
  return last.NICBps95 >= share * last.ExpBps ? "meets" : "short";
}

}  // namespace collector
