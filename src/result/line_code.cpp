/*
 * Builds a failed line's Result; SetCode comes first, since the error text is appended to Message.
 */
#include "result/line_code.h"

#include "result/result.h"

namespace result {

Result Failed(const LineCode& code, const base::Status& err) {
  Result r;
  r.SetCode(code);
  r.Message += "," + err.message();
  return r;
}

}  // namespace result
