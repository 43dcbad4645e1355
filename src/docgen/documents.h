// Everything the build writes for installation besides the programs: the
// manual pages, the bash completion and the example settings file, checked
// so that no secret setting leaks into any of them. Stateless
// functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "cli/app.h"
#include "cli/flag.h"
#include "settings/settings.h"

namespace docgen {

struct Document {
  std::string file_name;
  std::string content;
  bool owner_only = false;  // where operators put secrets: readable by its owner only
};

// Every key of the settings file but the secret ones (salts and keys) with
// its value in `s`, as indented JSON. Secrets are never shipped: a secret
// left out keeps its built-in value until the operator adds it.
std::string SettingsExample(const settings::Settings& s);

// Fails, naming the setting but never its value, when `text` contains one
// of the secret settings of `s` (salts and keys).
base::Status CheckNoSecrets(const std::string& text, const settings::Settings& s);

// speedtest.1, speedtest-node.1, speedtest-collector.1, speedtest.bash and
// settings.json.example. Fails when a document would hold a secret.
base::Result<std::vector<Document>> Documents(const cli::App& app, const std::vector<cli::Flag>& node_flags,
                                              const std::vector<cli::Flag>& collector_flags,
                                              const settings::Settings& s);

// Writes each document into `directory`, which must exist.
base::Status WriteDocuments(const std::vector<Document>& documents, const std::string& directory);

}  // namespace docgen
