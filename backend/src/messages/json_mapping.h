#pragma once

// Mapping of the plain message structs to and from JSON text.
//
// A struct makes itself mappable by registering each member from its default
// member initialiser:
//
//     struct RequestMeta {
//       int action = mapping::reg(&RequestMeta::action, "action");
//     };
//
// The first default construction of a struct type registers its members, in
// declaration order, which is the order they are written in; after that a
// registration call costs one atomic load (json_registry.h). A conversion keeps
// all of its state in the call, so conversions may run on several threads at
// once.
//
// Text layout and reading rules are fixed by the protocol the user interface,
// the robot controller and the stored recordings speak: see json_writer.h and
// json_reader.h.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "messages/json_reader.h"
#include "messages/json_registry.h"
#include "messages/json_writer.h"

namespace mapping {

namespace detail {

template <class T, class M>
struct Member final : MemberBase {
    M T::*ptr;
    Member(M T::*p, const char* k) : MemberBase(k), ptr(p) {}
    void write(Writer& w, const void* obj, int level) const override
    {
        w.writeValue(static_cast<const T*>(obj)->*ptr, level);
    }
    void read(Reader& r, void* obj) const override { r.readValue(static_cast<T*>(obj)->*ptr); }
};

template <class T, class M>
[[gnu::noinline]] void registerMember(M T::*ptr, const char* key)
{
    if (buildingHere<T>) {
        // An initialiser of the probe that builds T's table.
        registryOf<T>.add(std::make_unique<Member<T, M>>(ptr, key));
        return;
    }
    registryOf<T>.build(buildingHere<T>, [] { std::make_unique<T>(); });
}

}  // namespace detail

// Registers member `ptr` of T under `key` (on the type's first construction
// only) and returns the member's default value, for use in a default member
// initialiser.
template <class T, class M>
inline M reg(M T::*ptr, const char* key)
{
    if (__builtin_expect(detail::registryOf<T>.table() == nullptr, 0))
        detail::registerMember(ptr, key);
    return M{};
}

// Appends obj to out in the fixed layout: one item per line, one blank of
// indentation per level, empty optionals as null, no final line feed. When
// writing fails (only an exhausted memory makes it), what was written stays in
// out and the exception passes on.
template <class T>
void writeJson(const T& obj, std::string& out)
{
    const std::size_t start = out.size();
    {
        detail::StringOutput output(out, detail::sizeHint<T>());
        Writer w(output, output.begin(), output.limit());
        w.writeStruct(obj, 0);
        output.finish(w.position());
    }
    detail::noteTextSize<T>(out.size() - start);
}

// The same into a dynamic buffer whose prepare() gives one contiguous area
// (boost::beast::flat_buffer, for one): the text is committed to it as it is
// written.
template <class T, class DynamicBuffer,
          class = std::enable_if_t<detail::IsDynamicBuffer<DynamicBuffer>::value>>
void writeJson(const T& obj, DynamicBuffer& out)
{
    const std::size_t start = out.size();
    {
        detail::DynamicBufferOutput<DynamicBuffer> output(out, detail::sizeHint<T>());
        Writer w(output, output.begin(), output.limit());
        w.writeStruct(obj, 0);
        output.finish(w.position());
    }
    detail::noteTextSize<T>(out.size() - start);
}

// Reads text into obj without clearing it first. Throws ReadError (a
// std::exception) when the text cannot be read; obj is then partly filled.
template <class T>
void readJson(std::string_view text, T& obj)
{
    Reader r(text);
    r.readRoot(obj);
}

}  // namespace mapping
