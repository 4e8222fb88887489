#pragma once

// The registered members of each mappable struct type.
//
// A struct registers a member from its default member initialiser
// (mapping::reg, in json_mapping.h). The first construction of a type, on
// whichever thread, builds the type's whole member table by default-
// constructing one more instance of the type (a probe) under the type's lock:
// every initialiser of the probe adds its member, in declaration order. The
// table is then published through one atomic pointer and never changes again,
// so every later construction costs a single load per member, and writers and
// readers walk the table without a lock. Threads that construct the type while
// the probe runs wait for the lock and find the table published.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mapping {

class Writer;
class Reader;

namespace detail {

struct MemberBase {
    explicit MemberBase(const char* k)
        : key(k), keyLen(std::strlen(k)), prefix("\"" + std::string(k) + "\": ")
    {
    }
    virtual ~MemberBase() = default;
    virtual void write(Writer& w, const void* obj, int level) const = 0;
    virtual void read(Reader& r, void* obj) const = 0;

    bool is(std::string_view k) const
    {
        return k.size() == keyLen && std::memcmp(k.data(), key, keyLen) == 0;
    }

    const char* key;
    std::size_t keyLen;
    std::string prefix;  // what a member's line holds before its value
};

// A type's members in registration order. Immutable once published.
struct MemberTable {
    std::size_t size = 0;
    const MemberBase* const* items = nullptr;
};

// One per struct type. Constant-initialised and trivially destructible, so a
// struct built during static initialisation or destruction still finds it.
class Registry {
public:
    constexpr Registry() noexcept = default;

    // Null until the type's first construction has completed.
    const MemberTable* table() const noexcept { return table_.load(std::memory_order_acquire); }

    // Runs makeProbe (which default-constructs one instance of the type) unless
    // the table is published already, collecting the members that the probe's
    // initialisers add, and publishes them. `buildingHere` is the calling
    // thread's flag for this type; it tells the probe's own initialisers to add.
    template <class MakeProbe>
    void build(bool& buildingHere, MakeProbe&& makeProbe)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (table_.load(std::memory_order_relaxed))
            return;
        std::vector<std::unique_ptr<MemberBase>> members;
        building_ = &members;
        buildingHere = true;
        struct Reset {
            Registry& r;
            bool& flag;
            ~Reset()
            {
                r.building_ = nullptr;
                flag = false;
            }
        } reset{*this, buildingHere};
        makeProbe();

        auto items = std::make_unique<const MemberBase*[]>(members.size());
        auto table = std::make_unique<MemberTable>();
        for (std::size_t i = 0; i < members.size(); ++i)
            items[i] = members[i].get();
        table->size = members.size();
        table->items = items.get();
        // From here on nothing throws: the table keeps the members for good.
        for (auto& m : members)
            m.release();
        items.release();
        table_.store(table.release(), std::memory_order_release);
    }

    // Called from the probe's initialisers, on the building thread, under the
    // lock that build holds. A key that is already there is ignored.
    void add(std::unique_ptr<MemberBase> member)
    {
        for (const auto& m : *building_)
            if (std::strcmp(m->key, member->key) == 0)
                return;
        building_->push_back(std::move(member));
    }

private:
    std::atomic<const MemberTable*> table_{nullptr};
    std::mutex mutex_;
    std::vector<std::unique_ptr<MemberBase>>* building_ = nullptr;
};

static_assert(std::is_trivially_destructible_v<Registry>, "a registry must outlive every struct");

template <class T>
inline Registry registryOf{};

// Set on a thread while it builds T's table.
template <class T>
inline thread_local bool buildingHere = false;

}  // namespace detail
}  // namespace mapping
