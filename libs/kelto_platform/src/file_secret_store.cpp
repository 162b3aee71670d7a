#include "kelto_platform/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "kelto_core/record.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_platform/private_file.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::platform {

namespace fs = std::filesystem;
namespace pf = private_file;

namespace {

constexpr std::string_view kDomain = "kelto.secret-item-file.v1";
constexpr std::size_t kMaxItemFile = 16 * 1024;

struct ItemFile {
  std::uint32_t version = 0;
  std::string service;
  std::string account;
  SecretString secret_hex;
  static constexpr auto positional = json::Positional::refused;
  static constexpr auto keys = json::keys(json::required("version", &ItemFile::version),
                                          json::required("service", &ItemFile::service),
                                          json::required("account", &ItemFile::account),
                                          json::required("secret_hex", &ItemFile::secret_hex));
};

void frame(Sha256& digest, std::string_view text) {
  std::array<unsigned char, 8> length{};
  auto size = static_cast<std::uint64_t>(text.size());
  for (int i = 7; i >= 0; --i, size >>= 8) length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size);
  digest.update(length.data(), length.size());
  digest.update(text);
}

std::unexpected<SecretItemError> failed(SecretItemError error) { return std::unexpected(error); }

// The folder as this store made it, or nothing when it was never made.
SecretItemResult<std::optional<PrivateFolder>> existing_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<PrivateFolder>{};
    return failed(SecretItemError::unavailable);
  }
  auto opened = PrivateFolder::open_existing(folder, Links::refuse);
  if (!opened || !pf::validate_private_directory(folder, opened->fd())) return failed(SecretItemError::unavailable);
  return std::optional<PrivateFolder>(std::move(*opened));
}

bool usable_key(std::string_view service, std::string_view account) { return !service.empty() && !account.empty(); }

// An item's file, opened and proven private.
struct OpenedItem {
  PrivateFolder folder;
  std::string name;
  UniqueFd file;
};

// Nothing when the folder was never made or holds no file for the item.
SecretItemResult<std::optional<OpenedItem>> open_item(const fs::path& folder, std::string_view service,
                                                      std::string_view account) {
  if (!usable_key(service, account)) return failed(SecretItemError::invalid);
  auto found = existing_folder(folder);
  if (!found) return failed(found.error());
  if (!*found) return std::optional<OpenedItem>{};
  auto name = FileSecretStore::item_file_name(service, account);
  auto opened = pf::open_existing((*found)->fd(), name);
  if (!opened) return failed(SecretItemError::unavailable);
  if (!*opened) return std::optional<OpenedItem>{};
  if (!pf::validate_private((*found)->fd(), name, (*opened)->get())) return failed(SecretItemError::unavailable);
  return std::optional<OpenedItem>(OpenedItem{std::move(**found), std::move(name), std::move(**opened)});
}

}  // namespace

std::string FileSecretStore::item_file_name(std::string_view service, std::string_view account) {
  Sha256 digest;
  digest.update(kDomain);
  frame(digest, service);
  frame(digest, account);
  return digest.finish().value_or(std::string(64, '0')) + ".item";
}

std::string FileSecretStore::encode_item(std::string_view service, std::string_view account, std::string_view secret) {
  std::string hex = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  ItemFile file{1, std::string(service), std::string(account), SecretString::take(hex)};
  return json::write(file);
}

SecretItemResult<SecretString> FileSecretStore::decode_item(std::string_view bytes, std::string_view service,
                                                            std::string_view account) {
  auto file = json::read_text<ItemFile>(bytes);
  if (!file || file->version != 1 || file->service != service || file->account != account) {
    return failed(SecretItemError::unavailable);
  }
  auto secret = from_hex(file->secret_hex.reveal());
  if (!secret) return failed(SecretItemError::unavailable);
  return SecretString::take(*secret);
}

SecretItemResult<SecretString> FileSecretStore::read(std::string_view service, std::string_view account) {
  // Nothing here can ask the user.
  return read_without_interaction(service, account);
}

SecretItemResult<SecretString> FileSecretStore::read_without_interaction(std::string_view service,
                                                                         std::string_view account) {
  auto item = open_item(folder_, service, account);
  if (!item) return failed(item.error());
  if (!*item) return failed(SecretItemError::missing);
  const int anchor = (*item)->folder.fd();
  const int fd = (*item)->file.get();
  auto bytes = pf::read_bounded(fd, kMaxItemFile);
  if (!bytes) return failed(SecretItemError::unavailable);
  auto secret = decode_item(*bytes, service, account);
  secure_wipe(*bytes);
  if (secret && (!pf::validate_private(anchor, (*item)->name, fd) || !pf::validate_private_directory(folder_, anchor))) {
    return failed(SecretItemError::unavailable);
  }
  return secret;
}

SecretItemResult<void> FileSecretStore::write(std::string_view service, std::string_view account,
                                              std::string_view secret) {
  if (!usable_key(service, account)) return failed(SecretItemError::invalid);
  // The folder is made once; one that is there already is used only as it
  // was made, never narrowed.
  auto found = existing_folder(folder_);
  if (!found) return failed(found.error());
  if (!*found) {
    auto made = PrivateFolder::open_or_create(folder_, Links::follow);
    if (!made) return failed(SecretItemError::unavailable);
    found->emplace(std::move(*made));
  }
  auto* folder = &**found;
  if (!pf::validate_private_directory(folder_, folder->fd())) return failed(SecretItemError::unavailable);
  const auto name = item_file_name(service, account);
  // A file that this store did not make is left alone, not replaced.
  auto existing = pf::open_existing(folder->fd(), name);
  if (!existing || (*existing && !pf::validate_private(folder->fd(), name, (*existing)->get()))) {
    return failed(SecretItemError::unavailable);
  }
  std::string bytes = encode_item(service, account, secret);
  auto written = folder->write_atomic(name, bytes, AtomicWrite{.mode = 0600, .temporary_name = {}});
  secure_wipe(bytes);
  if (!written) return failed(SecretItemError::unavailable);
  return {};
}

SecretItemResult<void> FileSecretStore::remove(std::string_view service, std::string_view account) {
  auto item = open_item(folder_, service, account);
  if (!item) return failed(item.error());
  if (!*item) return {};
  const int anchor = (*item)->folder.fd();
  if (!pf::remove_verified_temporary(anchor, (*item)->name, (*item)->file.get()) || ::fsync(anchor) != 0) {
    return failed(SecretItemError::unavailable);
  }
  return {};
}

SecretItemResult<bool> FileSecretStore::exists_without_secret(std::string_view service, std::string_view account) {
  auto item = open_item(folder_, service, account);
  if (!item) return failed(item.error());
  return item->has_value();
}

}  // namespace kelto::platform
