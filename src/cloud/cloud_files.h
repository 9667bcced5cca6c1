#pragma once
// File helpers shared by the link's two files (account.json, uploads.json).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace cloud {

// One JSON object with nothing but white space after it, valid UTF-8, no byte-order mark.
std::optional<nlohmann::json> parse_object(const std::string& text);
// nlohmann keeps the last of two equal keys; callers that must refuse a repeated member ask here.
bool has_duplicate_keys(const std::string& text);
// Temporary file beside the target (0600), fsync, rename, fsync of the folder. The error is
// the system's description.
common::Status write_file_atomic(const std::string& path, const std::string& text);

}  // namespace cloud
