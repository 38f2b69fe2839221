// Choosing where the space lives, and the core's side of a remote space:
// URL parsing, the backend registry, and the snapshots that remote walks read.
#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend.h"
#include "inspect_access.h"

namespace kelvora {

namespace detail {

// Settles once, at the space's first use, whether it lives in this process or behind a remote
// backend, and then serves remote reads from per-thread snapshots. `configure` parses and stores a
// URL; `choose_backend` takes that or the environment's, and sets `remote_backend`, which stays
// null for a local space. In a remote walk, `remote_read_begin` copies the records into a snapshot
// and `remote_read_end` gives that snapshot's end. Values are decoded later: `remote_decoded`
// looks for a typed block, `remote_bytes` supplies the raw value, and `remote_keep` stores the
// decoded result for next time.
Backend* remote_backend = nullptr;

namespace {

// What configure() chose and whether the space is in use, under `g_config_lock`.
std::mutex g_config_lock;
bool g_configured = false;
SpaceUrl g_configured_url;
// Once true, `configure` refuses any change.
bool g_in_use = false;

// Constant-initialised, so a registration made by another file's static initialiser is not
// overwritten afterwards.
std::atomic<BackendFactory> g_factory{nullptr};

const char kAcceptedForms[] =
    "expected \"local\", \"redis://HOST:PORT[/DB]\" or \"redis+unix:///PATH[?db=N]\"";

// Never returns, so `parse_space_url` can end on a call to it without a return value.
[[noreturn]] void malformed(const std::string& url, const std::string& why) {
  throw std::invalid_argument("kelvora: malformed space URL \"" + url + "\" (" + why + "); " +
                              kAcceptedForms);
}

// A decimal number in [lo, hi], the whole of `s`.
bool parse_number(const std::string& s, long lo, long hi, int* out) {
  // Ten digits at most keep the value within 9,999,999,999, which a 64-bit long holds. Signs and
  // spaces fail the digit test below, and on failure `*out` is left untouched.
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

}  // namespace

SpaceUrl parse_space_url(const std::string& url) {
  SpaceUrl parsed;
  parsed.text = url;
  // The URL is left out of this message, since a zero byte would cut short the text read through
  // `what()`.
  if (url.find('\0') != std::string::npos) malformed("(with a zero byte)", "zero byte");
  if (url == "local") return parsed;
  const std::string tcp = "redis://";
  const std::string unix_socket = "redis+unix://";
  if (url.compare(0, tcp.size(), tcp) == 0) {
    std::string rest = url.substr(tcp.size());
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
      const std::string db = rest.substr(slash + 1);
      if (!parse_number(db, 0, kMaxDb, &parsed.db)) malformed(url, "database is not a number");
    }
    // The last colon, because an IPv6 host has colons of its own: "[::1]:6379" splits into "[::1]"
    // and "6379".
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) malformed(url, "no port");
    parsed.host = authority.substr(0, colon);
    if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
      parsed.host = parsed.host.substr(1, parsed.host.size() - 2);  // [IPv6]
    if (parsed.host.empty()) malformed(url, "no host");
    // Also catches unpaired brackets: "[::1]" without a port splits into "[:" and "1]", and the
    // host fails here. An '@' is refused, so a URL cannot carry a user name.
    if (parsed.host.find_first_of("/?#@[] ") != std::string::npos) malformed(url, "bad host");
    if (!parse_number(authority.substr(colon + 1), 1, 65535, &parsed.port))
      malformed(url, "port is not a number from 1 to 65535");
    parsed.kind = SpaceUrl::Kind::tcp;
    return parsed;
  }
  if (url.compare(0, unix_socket.size(), unix_socket) == 0) {
    std::string rest = url.substr(unix_socket.size());
    const size_t query = rest.find('?');
    parsed.path = rest.substr(0, query);
    if (parsed.path.empty() || parsed.path[0] != '/') malformed(url, "socket path is not absolute");
    if (parsed.path.back() == '/') malformed(url, "socket path names a directory");
    if (query != std::string::npos) {
      const std::string q = rest.substr(query + 1);
      if (q.compare(0, 3, "db=") != 0 || !parse_number(q.substr(3), 0, kMaxDb, &parsed.db))
        malformed(url, "the only query is db=N");
    }
    parsed.kind = SpaceUrl::Kind::unix_socket;
    return parsed;
  }
  malformed(url, "unknown scheme");
}

// Has an effect only before the space's first use, when `choose_backend` loads the factory; a
// later registration replaces an earlier one.
void register_remote_backend(BackendFactory factory) {
  g_factory.store(factory);
}

// Runs inside the first successful getSpace(), under its once-only guard.
void choose_backend() {
  std::lock_guard<std::mutex> lock(g_config_lock);
  SpaceUrl url;
  // A configured URL wins over the environment, even when it is "local". An empty variable counts
  // as unset.
  if (g_configured) {
    url = g_configured_url;
  } else if (const char* env = std::getenv("KELVORA_SPACE")) {
    if (*env != '\0') url = parse_space_url(env);
  }
  if (url.kind != SpaceUrl::Kind::local) {
    const BackendFactory factory = g_factory.load();
    if (factory == nullptr)
      throw std::logic_error("kelvora: the space \"" + url.text +
                             "\" needs the Redis backend, but this program was not linked with "
                             "kelvora::redis");
    remote_backend = factory(url);
  }
  // Set last: if the URL or the factory throws, the space is not in use, `configure` may still be
  // called, and the next `getSpace` tries again.
  g_in_use = true;
  internal::inspect::space_created();  // KELVORA_INSPECT, KELVORA_TRACE
}

// --- Remote walks ---

namespace {

// A block's name refers to storage its owner keeps; a snapshot block keeps
// its own, constructed before the block part.
struct NameStore {
  std::string stored_name;
};

// One block of a snapshot: the bytes as read, and the typed blocks decoded
// from them (normally one).
struct RemoteBlock : NameStore, BaseBlock {
  explicit RemoteBlock(std::string name)
      : NameStore{std::move(name)}, BaseBlock(stored_name, typeid(void)) {}
  // The typed blocks belong to this one, and each is destroyed through the function that came with
  // it.
  ~RemoteBlock() {
    for (const Decoded& d : decoded)
      d.destroy(d.block);
  }

  struct Decoded {
    const std::type_info* type;
    BaseBlock* block;
    void (*destroy)(BaseBlock*);
  };

  std::string type_name;
  std::string bytes;
  std::vector<Decoded> decoded;
};

// The last snapshot this thread read of one matching set. Replaced by the
// next read_begin of the same pid on the same thread.
struct Snapshot {
  // Raw pointers into `blocks`, which owns them.
  Space::MatchingSet set;
  std::vector<std::unique_ptr<RemoteBlock>> blocks;
};

// Per thread, so walks need no lock here; a thread's snapshots are freed when it exits.
thread_local std::map<int, std::unique_ptr<Snapshot>> t_snapshots;

// Unchecked: `raw` must come from a snapshot.
RemoteBlock* as_remote(BaseBlock* raw) {
  return static_cast<RemoteBlock*>(raw);
}

// Splits milliseconds into seconds and nanoseconds: 1500 becomes {1, 500000000}. Zero or less
// gives the zero time, which `isValid` reads as no deadline.
timespec deadline_of(int64_t ms) {
  if (ms <= 0) return timespec{0, 0};
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

}  // namespace

Space::MatchingSet::const_iterator remote_read_begin(int pid) {
  std::vector<RemoteRecord> records = remote_backend->read(pid);
  auto snapshot = std::make_unique<Snapshot>();
  snapshot->blocks.reserve(records.size());
  for (RemoteRecord& r : records) {
    auto block = std::make_unique<RemoteBlock>(std::move(r.name));
    block->validity = deadline_of(r.deadline_ms);
    block->priority = 1.0f;
    block->erased = r.erased;
    block->type_name = std::move(r.type_name);
    block->bytes = std::move(r.bytes);
    snapshot->set.insert(block.get());
    snapshot->blocks.push_back(std::move(block));
  }
  std::unique_ptr<Snapshot>& slot = t_snapshots[pid];
  // Swapped in only when complete, so a failed read leaves the previous snapshot whole. This frees
  // the old blocks, and iterators into them become invalid.
  slot = std::move(snapshot);
  return slot->set.cbegin();
}

// Does not ask the backend. Call it after `remote_read_begin`, which replaces the snapshot and
// would leave an earlier end behind; with no snapshot yet, an empty one is made.
Space::MatchingSet::const_iterator remote_read_end(int pid) {
  std::unique_ptr<Snapshot>& slot = t_snapshots[pid];
  if (slot == nullptr) slot = std::make_unique<Snapshot>();
  return slot->set.cend();
}

// Null means that this block has not yet been decoded as `type`.
BaseBlock* remote_decoded(BaseBlock* raw, const std::type_info& type) {
  for (const RemoteBlock::Decoded& d : as_remote(raw)->decoded) {
    if (*d.type == type) return d.block;
  }
  return nullptr;
}

// The reference lasts as long as the block's snapshot.
const std::string& remote_bytes(BaseBlock* raw, const std::string& type_name,
                                const std::type_info& type) {
  RemoteBlock* block = as_remote(raw);
  if (block->type_name != type_name)
    throw BlockTypeError("kelvora: block \"" + block->name + "\" holds a value of type \"" +
                         block->type_name + "\", not " + readable_type_name(type) + " (\"" +
                         type_name + "\")");
  return block->bytes;
}

// Takes ownership of `typed` and gives it the record's deadline, priority and erased flag, so that
// it is as valid as the block it came from.
void remote_keep(BaseBlock* raw, const std::type_info& type, BaseBlock* typed,
                 void (*destroy)(BaseBlock*)) noexcept {
  RemoteBlock* block = as_remote(raw);
  typed->validity = block->validity;
  typed->priority = block->priority;
  typed->erased = block->erased;
  block->decoded.push_back({&type, typed, destroy});
}

const std::string& remote_name(BaseBlock* raw) {
  return raw->name;
}

void remote_write_bytes(Backend* backend, const std::string& name, const std::string& type_name,
                        const std::string& bytes, int validity_ms, float priority) {
  backend->write(name, type_name, bytes, validity_ms, priority);
}

void remote_trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) {
  remote_backend->trigger_attach(mask, proxy, trigger_type);
}

bool remote_trigger_detach(Proxy* proxy) {
  return remote_backend->trigger_detach(proxy);
}

// The same comparison as in `remote_bytes`, answered without throwing.
bool remote_holds(BaseBlock* raw, const std::string& type_name) {
  return as_remote(raw)->type_name == type_name;
}

// --- Codec errors ---

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  // The result is allocated with malloc, hence the `free` below, which accepts null; if demangling
  // fails, the raw name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

void throw_no_codec(const std::type_info& type) {
  throw CodecError("kelvora: no kelvora::Codec<" + readable_type_name(type) +
                   "> for a space shared with other processes; specialise it to read or write "
                   "this type there");
}

void throw_bad_length(const std::string& type, size_t expected, size_t got) {
  throw CodecError("kelvora: a value of type \"" + type + "\" needs " + std::to_string(expected) +
                   " bytes, got " + std::to_string(got));
}

}  // namespace detail

void Space::configure(const std::string& url) {
  // Parsed before anything is stored, so a malformed URL leaves the earlier choice in place. Until
  // first use, the last successful call wins.
  detail::SpaceUrl parsed = detail::parse_space_url(url);
  std::lock_guard<std::mutex> lock(detail::g_config_lock);
  if (detail::g_in_use)
    throw std::logic_error("kelvora: Space::configure(\"" + url +
                           "\") after the space's first use; call it before");
  detail::g_configured = true;
  detail::g_configured_url = std::move(parsed);
}

}  // namespace kelvora
