/*
 * Turns hosts, line statuses and records into text by two routes. HostsJson, LinesJson and
 * RecordsJson build ordered JSON trees, from which Csv can lay out a table, picking values by
 * column name; the Append functions write the same objects straight onto a string. Both routes and
 * the column lists must agree on the keys, so a new key of a line goes into LinesJson,
 * AppendLineJson and LineColumns together.
 */
#include "collector/encode.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <variant>


namespace collector {
namespace {

// Only strings are marked and quoted, so the number -5 stays as it is while the text -5 becomes
// '-5. The mark goes on before the quoting and so ends up inside it: =a,b comes out as "'=a,b".
std::string CsvField(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return v.dump();
  std::string text = v.get<std::string>();
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) text = "'" + text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void AppendJson(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += base::Sprintf("\\u%04x", c);
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendJson(std::string& out, int64_t v) { out += std::to_string(v); }

// The shortest text that reads back to `v`, kept a fraction as the tool
// writes it; whole rates in whole digits ("100000000.0", not "1e+08").
// Stored figures are finite: the reader took them from JSON.
void AppendJson(std::string& out, double v) {
  char text[32];
  const bool whole = v == std::trunc(v) && std::fabs(v) < 1e15;
  const auto [end, ec] = whole ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed)
                               : std::to_chars(text, text + sizeof text, v);
  const std::string_view written(text, static_cast<size_t>(end - text));
  out += written;
  // 100000000 comes out as digits alone and gains ".0"; 0.5 has its point and 1e+20 its exponent,
  // so both stay as written.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

nlohmann::ordered_json HostsJson(const std::vector<Host>& hosts) {
  // Made an array at once, so that no hosts give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Host& h : hosts) out.push_back({{"sn", h.sn}, {"lines", h.lines}, {"last_test", h.last_test}});
  return out;
}

nlohmann::ordered_json LinesJson(const std::vector<LineStatus>& lines) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const LineStatus& l : lines) {
    nlohmann::ordered_json line = l.last;
    line["host"] = l.line.sn;
    line["line"] = l.line.nic;
    line["judged_on"] = l.judgement.judged_on;
    line["window_tests"] = l.window_tests;
    line["window_met"] = l.window_met;
    line["short_streak"] = l.short_streak;
    line["verdict"] = l.judgement.verdict;
    out.push_back(std::move(line));
  }
  return out;
}

nlohmann::ordered_json RecordsJson(const std::vector<types::ExternalNicInfo>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const types::ExternalNicInfo& info : records) out.push_back(info);
  return out;
}

void AppendRecordJson(std::string& out, const types::ExternalNicInfo& info) {
  // Opens the object before the first field and turns into a comma for the later ones.
  char separator = '{';
  for (const types::ReportField& f : types::kReportFields) {
    out += separator;
    out += '"';
    out += f.key;
    out += "\":";
    // The entry holds a pointer to a member, whose type picks the AppendJson overload.
    std::visit([&](auto member) { AppendJson(out, info.*member); }, f.field);
    separator = ',';
  }
  out += '}';
}

void AppendLineJson(std::string& out, const LineStatus& line) {
  AppendRecordJson(out, line.last);
  out.pop_back();  // the record's closing brace
  for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"host", line.line.sn},
                                  {"line", line.line.nic}}) {
    out += base::Sprintf(",\"%s\":", key);
    AppendJson(out, text);
  }
  out += ",\"judged_on\":";
  AppendJson(out, std::string(line.judgement.judged_on));
  out += ",\"window_tests\":";
  AppendJson(out, line.window_tests);
  out += ",\"window_met\":";
  AppendJson(out, line.window_met);
  out += ",\"short_streak\":";
  AppendJson(out, line.short_streak);
  out += ",\"verdict\":";
  AppendJson(out, std::string(line.judgement.verdict));
  out += '}';
}

std::string Csv(const std::vector<std::string>& columns, const nlohmann::ordered_json& rows) {
  std::string out;
  // The first column is told by its address, not its text.
  for (const std::string& c : columns) out += (&c == &columns.front() ? "" : ",") + c;
  out += "\r\n";
  for (const nlohmann::ordered_json& row : rows) {
    // at() throws when the key is absent, so each name in `columns` must be a key of every row;
    // keys not listed are left out.
    for (const std::string& c : columns) out += (&c == &columns.front() ? "" : ",") + CsvField(row.at(c));
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> HostColumns() { return {"sn", "lines", "last_test"}; }

std::vector<std::string> RecordColumns() {
  std::vector<std::string> columns;
  for (const types::ReportField& f : types::kReportFields) columns.emplace_back(f.key);
  return columns;
}

std::vector<std::string> LineColumns() {
  std::vector<std::string> columns = RecordColumns();
  for (const char* c : {"host", "line", "judged_on", "window_tests", "window_met", "short_streak", "verdict"}) columns.emplace_back(c);
  return columns;
}

}  // namespace collector
