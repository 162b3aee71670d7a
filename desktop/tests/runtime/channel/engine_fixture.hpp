#pragma once

// Real files for the preparation checks: an engine installation (active.json,
// inventory.json with sizes and SHA-256s, the interpreter), the application's
// Python worker source tree, and its packaged variant with the worker source
// manifest and the packaged runtime manifest that vouches for it.
//
// The inventory's fingerprint is computed here from a canonical text written
// by hand (ASCII names, keys in byte order), not with the code under test.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/json.hpp"
#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"

namespace kelto::testing::engine_fixture {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(path, perms);
}

inline std::string hex_sha256(std::string_view bytes) { return sha256_hex(bytes).value(); }

struct EngineFile {
  std::string content;
  bool executable = false;
  // Copied from this file instead of `content` when set (a real program).
  std::optional<fs::path> copy_from;
};

struct EngineSpec {
  std::string engine_id = "mlx-vlm";
  std::string installation_id = "0123456789abcdef0123456789abcdef";
  std::string version = "0.29.1";
  std::string python = "bin/python3.12";
  // Relative path (plain ASCII) to file; the interpreter is added when
  // missing.
  std::map<std::string, EngineFile> files = {
      {"lib/python3.12/site-packages/mlx/__init__.py", {"# engine\n", false, std::nullopt}},
      {"lib/python3.12/site-packages/mlx/core.py", {std::string(70'000, 'x'), false, std::nullopt}},
  };
  // Extra members spliced into the inventory (canonical text, keys after
  // "files" and before "runtime_target" in byte order, e.g. ",\"notes\":1").
  std::string extra_members;
};

struct BuiltEngine {
  fs::path engine_dir;    // <root>/<engine_id>/macos-arm64-mlx
  fs::path installation;  // <engine_dir>/installations/<id>
  fs::path interpreter;
  std::string fingerprint;
};

// The canonical inventory text without its fingerprint: keys in byte order,
// no white space.
inline std::string inventory_text(const EngineSpec& spec,
                                  const std::map<std::string, std::pair<std::uint64_t, std::string>>& records) {
  std::string files;
  for (const auto& [path, record] : records) {
    if (!files.empty()) files += ',';
    files += json::quote(path) + ":{\"sha256\":\"" + record.second + "\",\"size_bytes\":" +
             std::to_string(record.first) + "}";
  }
  return "{\"engine_id\":" + json::quote(spec.engine_id) + ",\"executables\":{\"python\":" + json::quote(spec.python) +
         "},\"files\":{" + files + "}" + spec.extra_members +
         ",\"runtime_target\":\"macos-arm64-mlx\",\"schema_version\":1,\"version\":" + json::quote(spec.version) + "}";
}

using FileRecords = std::map<std::string, std::pair<std::uint64_t, std::string>>;  // path to size, SHA-256

inline BuiltEngine engine_paths(const fs::path& engine_root, const EngineSpec& spec) {
  BuiltEngine built;
  built.engine_dir = engine_root / spec.engine_id / "macos-arm64-mlx";
  built.installation = built.engine_dir / "installations" / spec.installation_id;
  built.interpreter = built.installation / spec.python;
  return built;
}

// Writes inventory.json over the records and active.json naming it; sets
// the fingerprint.
inline void write_documents(BuiltEngine& built, const EngineSpec& spec, const FileRecords& records) {
  const std::string canonical = inventory_text(spec, records);
  built.fingerprint = hex_sha256(canonical);
  write_file(built.installation / "inventory.json",
             "{\"engine_fingerprint\":\"" + built.fingerprint + "\"," + canonical.substr(1));
  write_file(built.engine_dir / "active.json",
             "{\"schema_version\":1,\"engine_id\":" + json::quote(spec.engine_id) +
                 ",\"runtime_target\":\"macos-arm64-mlx\",\"installation_id\":\"" + spec.installation_id +
                 "\",\"engine_fingerprint\":\"" + built.fingerprint + "\"}\n");
}

// Writes the installation and its active.json under `engine_root`.
inline BuiltEngine build_engine(const fs::path& engine_root, EngineSpec spec) {
  if (!spec.files.contains(spec.python)) spec.files[spec.python] = {"#!/bin/sh\nexit 0\n", true, std::nullopt};
  BuiltEngine built = engine_paths(engine_root, spec);
  FileRecords records;
  for (const auto& [path, file] : spec.files) {
    const fs::path target = built.installation / path;
    if (file.copy_from) {
      fs::create_directories(target.parent_path());
      fs::copy_file(*file.copy_from, target, fs::copy_options::overwrite_existing);
      fs::permissions(target, fs::perms(0755));
    } else {
      write_file(target, file.content, fs::perms(file.executable ? 0755 : 0644));
    }
    std::ifstream in(target, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    records[path] = {bytes.size(), hex_sha256(bytes)};
  }
  write_documents(built, spec, records);
  return built;
}

// The application's worker sources: "kelto/..." relative path to content.
inline std::map<std::string, std::string> default_sources() {
  return {
      {"kelto/__init__.py", ""},
      {"kelto/inference/__init__.py", ""},
      {"kelto/inference/managed_worker_bootstrap.py", "import runpy, sys\nrunpy.run_module(sys.argv[1])\n"},
      {"kelto/inference/managed_mlx_chat_service.py", "print('chat')\n"},
      {"kelto/inference/managed_mlx_vlm_service.py", "print('vlm')\n"},
      {"kelto/inference/mlx_embedding_service.py", "print('embedding')\n"},
      {"kelto/system_one/__init__.py", ""},
      {"kelto/system_one/mlx_service.py", "print('system one')\n"},
  };
}

inline void write_sources(const fs::path& source_root, const std::map<std::string, std::string>& sources) {
  for (const auto& [path, content] : sources) write_file(source_root / path, content);
}

// A development checkout: <repo>/src/kelto/...; returns the source root.
inline fs::path build_source_tree(const fs::path& repo_root,
                                  const std::map<std::string, std::string>& sources = default_sources()) {
  write_sources(repo_root / "src", sources);
  return repo_root / "src";
}

// The text of "managed-worker-sources.json" over the sources.
inline std::string source_manifest_text(const std::map<std::string, std::string>& sources,
                                        std::string_view import_root = "lib/python3.12/site-packages",
                                        unsigned schema_version = 1) {
  std::string files;
  for (const auto& [path, content] : sources) {
    if (!files.empty()) files += ',';
    files += json::quote(path) + ":{\"sha256\":\"" + hex_sha256(content) +
             "\",\"size_bytes\":" + std::to_string(content.size()) + "}";
  }
  return "{\"schema_version\":" + std::to_string(schema_version) + ",\"import_root\":" +
         json::quote(import_root) + ",\"files\":{" + files + "}}";
}

struct Packaged {
  fs::path runtime_root;  // KELTO_PACKAGED_RUNTIME_ROOT
  fs::path bootstrap;     // the packaged runtime (holds its manifest)
  fs::path source_root;   // runtime_root/lib/python3.12/site-packages
  std::string runtime_manifest_sha256;
};

// The packaged runtime manifest naming the worker source manifest's digest.
inline std::string write_runtime_manifest(const fs::path& bootstrap, std::string_view sources_digest) {
  const std::string hex(64, 'a');
  const std::string text =
      "{\"schema_version\":1,\"target\":\"macos-aarch64\",\"build_id\":\"fixture\","
      "\"launcher_path\":\"bootstrap/launch_kelto.sh\",\"launcher_sha256\":\"" +
      hex + "\",\"runtime_path\":\"bootstrap/payloads/arm64/kelto-core-runtime.tar.gz\",\"runtime_sha256\":\"" + hex +
      "\",\"managed_worker_sources\":{\"manifest_sha256\":\"" + std::string(sources_digest) + "\"}}";
  write_file(bootstrap / "manifest.macos-aarch64.json", text);
  return hex_sha256(text);
}

// A packaged layout: the sources under the import root, their manifest at
// the runtime root, the runtime manifest vouching for it in `dir/bootstrap`.
inline Packaged build_packaged(const fs::path& dir,
                               const std::map<std::string, std::string>& sources = default_sources(),
                               std::string manifest_text = {}) {
  Packaged packaged;
  packaged.runtime_root = dir / "runtime";
  packaged.bootstrap = dir / "bootstrap";
  packaged.source_root = packaged.runtime_root / "lib/python3.12/site-packages";
  write_sources(packaged.source_root, sources);
  if (manifest_text.empty()) manifest_text = source_manifest_text(sources);
  write_file(packaged.runtime_root / "managed-worker-sources.json", manifest_text);
  packaged.runtime_manifest_sha256 = write_runtime_manifest(packaged.bootstrap, hex_sha256(manifest_text));
  return packaged;
}

// A valid system-one preparation request for the fingerprint.
inline runtime_control::ManagedPreparationRequest system_one_request(std::string fingerprint,
                                                                    std::string version = "0.29.1") {
  runtime_control::ManagedPreparationRequest request;
  request.preparation_id = std::string(32, 'c');
  request.model_id = "norrel-flash";
  request.spec_fingerprint = std::string(64, '1');
  request.model_fingerprint = std::string(64, '2');
  request.engine_fingerprint = std::move(fingerprint);
  request.provider = "mlx_vlm_custom";
  request.engine_version = std::move(version);
  request.device_id = "MTL0";
  request.context_window_tokens = 16'384;
  request.max_parallel_requests = 1;
  request.reserved_gpu_ceiling_bytes = 1 << 30;
  request.timeout_seconds = 180;
  request.purpose = "supporting";
  return request;
}

}  // namespace kelto::testing::engine_fixture
