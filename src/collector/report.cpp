#include "collector/report.h"

#include <exception>
#include <variant>

#include <nlohmann/json.hpp>

#include "jsonread/reader.h"

namespace collector {
namespace {

// Throws naming the first key that is missing, null or of the wrong type.
types::ExternalNicInfo ReadRecord(const nlohmann::json& j) {
  if (!j.is_object()) jsonread::Mismatch("", "object", j);
  types::ExternalNicInfo info;
  for (const types::ReportField& f : types::kReportFields) {
    const auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) throw jsonread::Error(base::Sprintf("missing \"%s\"", f.key));
    std::visit([&](auto member) { jsonread::ReadValue(*it, f.key, info.*member); }, f.field);
  }
  return info;
}

}  // namespace

base::Result<std::vector<types::ExternalNicInfo>> ParseReport(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Errorf("not JSON: %s", e.what());
  }
  std::vector<types::ExternalNicInfo> records;
  if (doc.is_null()) return records;
  if (!doc.is_array()) return base::Errorf("expected an array of records or null, got %s", doc.type_name());
  records.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    try {
      records.push_back(ReadRecord(doc[i]));
    } catch (const std::exception& e) {
      return base::Errorf("record %zu: %s", i, e.what());
    }
  }
  return records;
}

}  // namespace collector
