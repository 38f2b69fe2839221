// SPDX-License-Identifier: Apache-2.0
// A space shared with other processes: URL parsing, the backend registry,
// and the store that forwards the space's operations to the chosen backend,
// with the snapshots that its walks read.

#include <cctype>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock/time.h"
#include "remote/backend.h"
#include "space/store.h"
#include "space/sweep_ticker.h"
#include "util/demangle.h"
#include "viewer/access.h"

namespace kelvora {

namespace internal {

// Turns a space URL into a SpaceUrl, creates the backend it asks for and puts a Store in front of
// it that encodes values on write and decodes them on demand. The configured URL and the
// registered factory wait in globals until chosen_remote_store uses them; from then on configure
// throws. A walk starts with read_begin, which fetches the matching set into a snapshot of the
// calling thread. The end iterator, type checks and decoding all use that snapshot without asking
// the backend again, so a walk has to stay on the thread that began it.
Backend* remote_backend = nullptr;

namespace {

// What configure() chose and whether the space is in use, under `g_config_lock`.
std::mutex g_config_lock;
bool g_configured = false;
SpaceUrl g_configured_url;
bool g_in_use = false;

// The constant initialiser takes effect before any dynamic initialisation, so a factory registered
// from another library's static initialiser is not overwritten later.
std::atomic<BackendFactory> g_factory{nullptr};

const char kAcceptedForms[] =
    "expected \"local\", \"redis://[USER[:PASSWORD]@]HOST:PORT[/DB][?namespace=NAME]\", "
    "\"redis+unix://[USER[:PASSWORD]@]/PATH[?db=N&namespace=NAME]\" or "
    "\"redis+sentinel://[USER[:PASSWORD]@]HOST:PORT[,HOST:PORT...]/MASTER"
    "[?db=N&wait=R&wait_ms=T&namespace=NAME]\"";

// `url` with the password of its user part replaced by ***, so that it can
// be shown in messages.
std::string hide_password(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t at = url.rfind('@', url.find('/', start + 1));
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

[[noreturn]] void malformed(const std::string& url, const std::string& why) {
  throw std::invalid_argument("kelvora: malformed space URL \"" + hide_password(url) + "\" (" +
                              why + "); " + kAcceptedForms);
}

// A decimal number in [lo, hi], the whole of `s`.
bool parse_number(const std::string& s, long lo, long hi, int* out) {
  // Ten digits keep the sum at or below 9,999,999,999, within a 64-bit long, before the range is
  // checked. Signs, spaces and an empty string fail too, and on failure *out keeps its old value,
  // so defaults survive.
  if (s.empty() || s.size() > 10) return false;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return false;
  *out = static_cast<int>(value);
  return true;
}

constexpr long kMaxDb = 1000000;  // far above any server's database count

// %XX escapes decoded; false for a bad one.
bool unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two characters must follow the '%': "%4" has size 2 and fails at i = 0, while "%41" has size
    // 3 and passes.
    if (i + 2 >= s.size()) return false;
    const std::string hex = s.substr(i + 1, 2);
    // Both digits are checked first because std::stoi would also accept a sign or leading space,
    // and would throw where no digit is found.
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1])))
      return false;
    out->push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    i += 2;
  }
  return true;
}

// Splits "[USER[:PASSWORD]@]REST" off the front of `rest`.
void take_credentials(const std::string& url, std::string* rest, SpaceUrl* parsed) {
  // The '@' is sought only up to the first slash, so a slash inside the user or password has to be
  // written as %2F. Without an '@', `rest` stays as it is.
  const size_t at = rest->rfind('@', rest->find('/', 1));
  if (at == std::string::npos) return;
  const std::string info = rest->substr(0, at);
  // The first colon separates the two, so a colon in the user needs %3A while the password may
  // hold plain ones. Splitting comes before unescaping; otherwise a decoded colon would be taken
  // for the separator.
  const size_t colon = info.find(':');
  if (!unescape(info.substr(0, colon), &parsed->user)) malformed(url, "bad %-escape in the user");
  if (colon != std::string::npos && !unescape(info.substr(colon + 1), &parsed->password))
    malformed(url, "bad %-escape in the password");
  // "u:@h" is refused because an empty password in SpaceUrl means that none was given, which is
  // what "u@h" says.
  if (colon != std::string::npos && parsed->password.empty()) malformed(url, "empty password");
  *rest = rest->substr(at + 1);
}

bool valid_namespace(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// "k=v&k=v": db, namespace and, for `sentinel`, wait and wait_ms.
void parse_query(const std::string& url, const std::string& query, bool db_allowed, bool sentinel,
                 SpaceUrl* parsed) {
  size_t at = 0;
  // With <=, an empty query or a trailing '&' still yields one empty item, which is refused as an
  // unknown key. "db=3&wait=1" gives items at 0 and 5, then `at` becomes 12, past the size of 11.
  // A repeated key overwrites the earlier value.
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(at, amp - at);
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    if (key == "db" && db_allowed) {
      if (!parse_number(value, 0, kMaxDb, &parsed->db)) malformed(url, "db is not a number");
    } else if (key == "namespace") {
      if (!valid_namespace(value))
        malformed(url, "a namespace is 1 to 64 letters, digits, '_', '-' or '.'");
      parsed->space_namespace = value;
    } else if (key == "wait" && sentinel) {
      if (!parse_number(value, 0, 1000, &parsed->wait_replicas))
        malformed(url, "wait is not a number of replicas");
    } else if (key == "wait_ms" && sentinel) {
      if (!parse_number(value, 1, 3600000, &parsed->wait_ms))
        malformed(url, "wait_ms is not a number of milliseconds");
    } else {
      malformed(url, "unknown query \"" + key + "\"");
    }
    at = amp + 1;
  }
}

// "HOST:PORT" (HOST may be [IPv6]).
void parse_host_port(const std::string& url, const std::string& authority, std::string* host,
                     int* port) {
  // The last colon, since a bracketed IPv6 host contains colons of its own.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) malformed(url, "no port");
  *host = authority.substr(0, colon);
  // A bare "[]" keeps its brackets here and is then refused as a bad host.
  if (host->size() > 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);  // [IPv6]
  if (host->empty()) malformed(url, "no host");
  if (host->find_first_of("/?#@[] ,") != std::string::npos) malformed(url, "bad host");
  if (!parse_number(authority.substr(colon + 1), 1, 65535, port))
    malformed(url, "port is not a number from 1 to 65535");
}

}  // namespace

SpaceUrl parse_space_url(const std::string& url) {
  SpaceUrl parsed;
  parsed.text = hide_password(url);
  // A zero byte would cut the string short wherever it is passed on as a C string, so it is
  // refused before anything is split; the message carries a placeholder for the URL.
  if (url.find('\0') != std::string::npos) malformed("(with a zero byte)", "zero byte");
  if (url == "local") return parsed;
  const std::string tcp = "redis://";
  const std::string unix_socket = "redis+unix://";
  const std::string sentinel = "redis+sentinel://";
  if (url.compare(0, tcp.size(), tcp) == 0 || url.compare(0, sentinel.size(), sentinel) == 0) {
    const bool is_sentinel = url.compare(0, sentinel.size(), sentinel) == 0;
    std::string rest = url.substr(is_sentinel ? sentinel.size() : tcp.size());
    // The query comes off before credentials and path are split, so a '?' in the password has to
    // be written as %3F.
    const size_t query = rest.find('?');
    if (query != std::string::npos) {
      parse_query(url, rest.substr(query + 1), is_sentinel, is_sentinel, &parsed);
      rest = rest.substr(0, query);
    }
    take_credentials(url, &rest, &parsed);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!is_sentinel) {
      // No slash leaves database 0, but a slash with nothing after it is an error, because
      // parse_number refuses an empty string.
      if (slash != std::string::npos && !parse_number(path, 0, kMaxDb, &parsed.db))
        malformed(url, "database is not a number");
      parse_host_port(url, authority, &parsed.host, &parsed.port);
      parsed.kind = SpaceUrl::Kind::tcp;
      return parsed;
    }
    if (path.empty() || path.find_first_of("/ ") != std::string::npos)
      malformed(url, "no master name");
    parsed.master = path;
    size_t at = 0;
    // "a:1,b:2" gives two pairs in the order written. A trailing comma leaves an empty last item,
    // which fails with "no port".
    while (at <= authority.size()) {
      size_t comma = authority.find(',', at);
      if (comma == std::string::npos) comma = authority.size();
      std::pair<std::string, int> one;
      parse_host_port(url, authority.substr(at, comma - at), &one.first, &one.second);
      parsed.sentinels.push_back(one);
      at = comma + 1;
    }
    parsed.kind = SpaceUrl::Kind::sentinel;
    return parsed;
  }
  if (url.compare(0, unix_socket.size(), unix_socket) == 0) {
    std::string rest = url.substr(unix_socket.size());
    const size_t query = rest.find('?');
    if (query != std::string::npos) {
      parse_query(url, rest.substr(query + 1), true, false, &parsed);
      rest = rest.substr(0, query);
    }
    // A leading slash means the path starts at once, so an '@' within it is not taken for the end
    // of credentials.
    if (!rest.empty() && rest[0] != '/') take_credentials(url, &rest, &parsed);
    parsed.path = rest;
    if (parsed.path.empty() || parsed.path[0] != '/') malformed(url, "socket path is not absolute");
    if (parsed.path.back() == '/') malformed(url, "socket path names a directory");
    parsed.kind = SpaceUrl::Kind::unix_socket;
    return parsed;
  }
  malformed(url, "unknown scheme");
}

void register_remote_backend(BackendFactory factory) {
  g_factory.store(factory);
}

namespace {

// One block of a snapshot: a plain block (no value type) with the bytes as
// read, and the typed blocks decoded from them (normally one).
struct SnapshotEntry {
  explicit SnapshotEntry(const std::string& name) : block(name, typeid(void)) {}
  // The entry owns its decoded blocks and frees each through the ops that decoded it.
  ~SnapshotEntry() {
    for (const Decoded& d : decoded)
      d.ops->delete_block(d.block);
  }
  SnapshotEntry(const SnapshotEntry&) = delete;
  SnapshotEntry& operator=(const SnapshotEntry&) = delete;

  struct Decoded {
    const ValueOps* ops;
    BaseBlock* block;
  };
  // The snapshot's set and entry_of both hold this member's address, so the entry must stay where
  // it was allocated.
  BaseBlock block;
  std::string type_name;
  std::string bytes;
  std::vector<Decoded> decoded;
};

// The last snapshot this thread read of one matching set, replaced by the next
// read_begin of the same pid on the same thread.
struct Snapshot {
  Space::MatchingSet set;
  std::vector<std::unique_ptr<SnapshotEntry>> entries;
};

struct ThreadSnapshots {
  std::map<int, std::unique_ptr<Snapshot>> by_pid;
  std::unordered_map<const BaseBlock*, SnapshotEntry*> entry_of;  // of every snapshot above

  // The old keys leave entry_of before the assignment destroys their blocks; the other order would
  // read freed entries and leave dangling keys. Pointers and iterators from the previous read of
  // this pid, decoded blocks included, are invalid afterwards.
  void replace(int pid, std::unique_ptr<Snapshot> fresh) {
    std::unique_ptr<Snapshot>& slot = by_pid[pid];
    if (slot != nullptr) {
      for (const auto& e : slot->entries)
        entry_of.erase(&e->block);
    }
    slot = std::move(fresh);
    for (const auto& e : slot->entries)
      entry_of[&e->block] = e.get();
  }
};
// One per thread, so walks need no lock. A snapshot stays in memory until the same pid is read
// again on this thread or the thread ends.
thread_local ThreadSnapshots t_snapshots;

timespec deadline_of(int64_t ms) {
  if (ms <= 0) return timespec{0, 0};
  return internal::timespec_of_ms(ms);
}

class RemoteStore final : public Store {
 public:
  explicit RemoteStore(Backend* backend) : _backend(backend) {}

  void write(const std::string& name, const void* value, const ValueOps& ops, int validity_ms,
             float priority) override {
    if (!ops.has_codec) throw_no_codec(*ops.type);
    _backend->write(name, ops.type_name(), ops.encode(value), validity_ms, priority);
  }
  void trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) override {
    _backend->trigger_attach(mask, proxy, trigger_type);
  }
  bool trigger_detach(Proxy* proxy) override { return _backend->trigger_detach(proxy); }

  Space::MatchingSet::const_iterator read_begin(int pid) override {
    // Read before anything is replaced: if the backend throws, the previous snapshot is still
    // whole.
    std::vector<RemoteRecord> records = _backend->read(pid);
    auto snapshot = std::make_unique<Snapshot>();
    snapshot->entries.reserve(records.size());
    for (RemoteRecord& r : records) {
      auto entry = std::make_unique<SnapshotEntry>(r.name);
      entry->block.validity = deadline_of(r.deadline_ms);
      // A RemoteRecord carries no priority, so every block read gets this fixed value.
      entry->block.priority = 1.0f;
      entry->block.erased = r.erased;
      entry->type_name = std::move(r.type_name);
      entry->bytes = std::move(r.bytes);
      snapshot->set.insert(&entry->block);
      snapshot->entries.push_back(std::move(entry));
    }
    t_snapshots.replace(pid, std::move(snapshot));
    return t_snapshots.by_pid[pid]->set.cbegin();
  }

  Space::MatchingSet::const_iterator read_end(int pid) override {
    std::unique_ptr<Snapshot>& slot = t_snapshots.by_pid[pid];
    // Without an earlier read on this thread the slot is null; an empty snapshot gives a valid end
    // iterator.
    if (slot == nullptr) slot = std::make_unique<Snapshot>();
    return slot->set.cend();
  }

  BaseBlock* walked_as(BaseBlock* block, const ValueOps& ops) override {
    // at() throws std::out_of_range for a block that is in none of this thread's current
    // snapshots.
    SnapshotEntry* entry = t_snapshots.entry_of.at(block);
    for (const SnapshotEntry::Decoded& d : entry->decoded) {
      // The pointer test is a shortcut; one type can have several type_info objects across shared
      // libraries, so equality is compared as well. A hit returns the same block as before,
      // without decoding again.
      if (d.ops->type == ops.type || *d.ops->type == *ops.type) return d.block;
    }
    if (!ops.has_codec) throw_no_codec(*ops.type);
    const std::string type_name = ops.type_name();
    if (entry->type_name != type_name)
      throw BlockTypeError("kelvora: block \"" + block->name + "\" holds a value of type \"" +
                           entry->type_name + "\", not " + internal::type_name(*ops.type) + " (\"" +
                           type_name + "\")");
    // Room is made before decoding so that push_back cannot throw and leak the new block.
    entry->decoded.reserve(entry->decoded.size() + 1);
    BaseBlock* typed = ops.decode(block->name, entry->bytes);
    typed->validity = block->validity;
    typed->priority = block->priority;
    typed->erased = block->erased;
    // The address of `ops` is kept for later lookups and for deletion, so it must outlive the
    // snapshot.
    entry->decoded.push_back({&ops, typed});
    return typed;
  }

  bool walked_holds(const BaseBlock* block, const ValueOps& ops) override {
    // A type without a codec simply does not match here, whereas walked_as throws for it.
    if (!ops.has_codec) return false;
    return t_snapshots.entry_of.at(block)->type_name == ops.type_name();
  }

  [[noreturn]] void run_sweep() override {
    run_sweep_ticker(
        [](void* backend, unsigned tick) { static_cast<Backend*>(backend)->sweep_tick(tick); },
        _backend);
  }

 private:
  Backend* const _backend;
};

}  // namespace

// Runs inside the first successful getSpace(), under its once-only guard.
Store* chosen_remote_store() {
  // Held through the factory call, so a concurrent configure() waits and then sees whether the
  // space came into use.
  std::lock_guard<std::mutex> lock(g_config_lock);
  SpaceUrl url;
  if (g_configured) {
    // A configured URL wins over the environment variable, which is then not even parsed. With
    // neither, `url` keeps its default kind, local, and the result is null.
    url = g_configured_url;
  } else if (const char* env = std::getenv("KELVORA_SPACE")) {
    if (*env != '\0') url = parse_space_url(env);
  }
  Store* store = nullptr;
  if (url.kind != SpaceUrl::Kind::local) {
    const BackendFactory factory = g_factory.load();
    if (factory == nullptr)
      throw std::logic_error("kelvora: the space \"" + url.text +
                             "\" needs the Redis backend, but this program was not linked with "
                             "kelvora::redis");
    remote_backend = factory(url);
    store = new RemoteStore(remote_backend);
  }
  // Set after the steps above that can throw, so after a bad URL or an unreachable server
  // configure() is still allowed and the next attempt starts afresh.
  g_in_use = true;
  internal::inspect::space_created();  // KELVORA_INSPECT, KELVORA_TRACE
  return store;
}

// --- Codec errors ---

void throw_no_codec(const std::type_info& type) {
  throw CodecError("kelvora: no kelvora::Codec<" + internal::type_name(type) +
                   "> for a space shared with other processes; specialise it to read or write "
                   "this type there");
}

void throw_bad_length(const std::string& type, size_t expected, size_t got) {
  throw CodecError("kelvora: a value of type \"" + type + "\" needs " + std::to_string(expected) +
                   " bytes, got " + std::to_string(got));
}

}  // namespace internal

void Space::configure(const std::string& url) {
  // Parsed before the lock is taken: a malformed URL throws and leaves an earlier choice in place.
  // Until first use, the latest successful call wins.
  internal::SpaceUrl parsed = internal::parse_space_url(url);
  std::lock_guard<std::mutex> lock(internal::g_config_lock);
  if (internal::g_in_use)
    throw std::logic_error("kelvora: Space::configure(\"" + parsed.text +
                           "\") after the space's first use; call it before");
  internal::g_configured = true;
  internal::g_configured_url = std::move(parsed);
}

}  // namespace kelvora
