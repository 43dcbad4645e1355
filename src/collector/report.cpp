#include "collector/report.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text.h"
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

// Deeper documents are refused as they are parsed, before their levels
// cost memory.
struct TooDeep {};

// How far ahead of the collector's clock a test may end: hosts' clocks
// drift, but not by days.
constexpr int64_t kFutureSlack = 86400;

bool Negative(int64_t v) { return v < 0; }
bool Negative(double v) { return v < 0; }
bool Negative(const std::string&) { return false; }

base::Status CheckPlausible(const types::ExternalNicInfo& info, int64_t now) {
  if (info.EndTime > now && info.EndTime - now > kFutureSlack) {
    return base::Errorf("\"et\" %lld is more than a day in the future", static_cast<long long>(info.EndTime));
  }
  if (info.StartTime > info.EndTime) {
    return base::Errorf("\"st\" %lld is after \"et\" %lld", static_cast<long long>(info.StartTime),
                        static_cast<long long>(info.EndTime));
  }
  for (const types::ReportField& f : types::kReportFields) {
    // "res" is a code; the times were checked above.
    if (std::string_view(f.key) == "res" || std::string_view(f.key) == "st" || std::string_view(f.key) == "et") {
      continue;
    }
    const bool negative = std::visit([&](auto member) { return Negative(info.*member); }, f.field);
    if (negative) {
      const nlohmann::ordered_json record = info;
      return base::Errorf("\"%s\" is negative: %s", f.key, record.at(f.key).dump().c_str());
    }
  }
  return {};
}

// The kind of a parse error without what the parser last read: that is
// the body's own text, which is never logged or answered.
std::string ParseErrorKind(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  const size_t kind = what.find("syntax error");
  what = kind == std::string_view::npos ? "syntax error" : what.substr(kind);
  return std::string(what.substr(0, what.find("; last read")));
}

// A text key may carry surrounding white space (an SN file written by
// echo ends in a line break), never a control character within: a NUL
// would make two lines one metric series.
base::Status CheckText(const types::ExternalNicInfo& info) {
  for (const types::ReportField& f : types::kReportFields) {
    const auto* text = std::get_if<std::string types::ExternalNicInfo::*>(&f.field);
    // "e" is JSON text of its own, never a key.
    if (text == nullptr || std::string_view(f.key) == "e") continue;
    const std::string_view trimmed = base::TrimSpace(info.**text);
    const auto control = std::find_if(trimmed.begin(), trimmed.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (control != trimmed.end()) {
      return base::Errorf("\"%s\" holds a control character at %td", f.key, control - trimmed.begin());
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<types::ExternalNicInfo>> ParseReport(std::string_view body, int64_t now) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxReportDepth) throw TooDeep();
      return true;
    });
  } catch (const TooDeep&) {
    return base::Errorf("nested deeper than %d levels", kMaxReportDepth);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Errorf("not JSON: %s at byte %zu", ParseErrorKind(e).c_str(), e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double; the parser's text would quote it.
    return base::Errorf("not JSON: a number out of range");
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
    base::Status checked = CheckPlausible(records.back(), now);
    if (checked.ok()) checked = CheckText(records.back());
    if (!checked.ok()) return base::Errorf("record %zu: %s", i, checked.message().c_str());
  }
  return records;
}

bool NestingWatch::Take(std::string_view piece) {
  for (const char c : piece) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      if (++depth_ > kMaxReportDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth_;
    }
  }
  return true;
}

}  // namespace collector
