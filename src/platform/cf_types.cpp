/*
 * Implements reference-counted values behind a common base: each starts with one reference, and
 * the release that gives up the last one deletes it. Deleting a container releases what it holds,
 * so one release can cascade through nested arrays and dictionaries. The readers compare the type
 * id before they cast, so null or a value of another kind gives an empty answer instead of a bad
 * cast.
 */
#include "platform/cf_types.hpp"

#include "diagnostics/diagnostics.hpp"

#include "platform/live_objects.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tandrel::platform::cf {
namespace {

struct ArrayObject : Object {
    // The items are moved in without a retain: the references the caller held become the array's,
    // and the destructor gives them up.
    explicit ArrayObject(std::vector<TypeRef> adopted) : Object(type_id::array), items(std::move(adopted)) {
        counter().created();
    }
    ~ArrayObject() override {
        for (TypeRef item : items) CFRelease(item);
        counter().released();
    }
    static LiveCounter& counter() {
        static LiveCounter arrays{"array"};
        return arrays;
    }
    std::vector<TypeRef> items;
};

struct BooleanObject : Object {
    explicit BooleanObject(bool v) : Object(type_id::boolean), value(v) {}
    bool value;
};

struct DictionaryObject : Object {
    DictionaryObject() : Object(type_id::dictionary) { counter().created(); }
    ~DictionaryObject() override {
        for (auto& [key, value] : entries) {
            release(key);
            CFRelease(value);
        }
        counter().released();
    }
    static LiveCounter& counter() {
        static LiveCounter dictionaries{"dictionary"};
        return dictionaries;
    }
    std::vector<std::pair<StringRef, TypeRef>> entries;
};

// The booleans are shared constants: they start with one reference that is never given up.
const BooleanObject& boolean(bool value) {
    // Created on first use and never deleted, so pointers to them stay valid until the process
    // ends. Every caller gets the same two objects.
    static const BooleanObject* truth = new BooleanObject(true);
    static const BooleanObject* falsehood = new BooleanObject(false);
    return value ? *truth : *falsehood;
}

}  // namespace

// The 0 for null equals none of the ids in type_id, so the type tests below reject null without a
// separate check.
CFTypeID CFGetTypeID(TypeRef value) { return value == nullptr ? 0 : value->type; }
CFTypeID CFStringGetTypeID() { return type_id::string; }
CFTypeID CFArrayGetTypeID() { return type_id::array; }
CFTypeID CFBooleanGetTypeID() { return type_id::boolean; }
CFTypeID CFDictionaryGetTypeID() { return type_id::dictionary; }

TypeRef CFRetain(TypeRef value) {
    // Relaxed order is enough here, because the caller already holds a reference that keeps the
    // object alive.
    if (value != nullptr) value->references.fetch_add(1, std::memory_order_relaxed);
    return value;
}

void CFRelease(TypeRef value) {
    if (value == nullptr) return;
    // fetch_sub returns the count before the decrement: from 2, the first release sees 2 and
    // leaves the object, the second sees 1 and deletes it. Acquire-release order makes other
    // threads' earlier use of the object visible before the delete.
    const int before = value->references.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
        // An over-release is a fault in the caller that the real system would crash on; say so loudly.
        diagnostics::write("platform: a value of type {} was released more often than it was retained", value->type);
        std::abort();
    }
    if (before == 1) delete value;
}

StringRef CFStringCreateWithBytes(std::string_view utf8) { return create_string(utf8); }

CFIndex CFArrayGetCount(TypeRef array) {
    if (CFGetTypeID(array) != type_id::array) return 0;
    return static_cast<CFIndex>(static_cast<const ArrayObject*>(array)->items.size());
}

TypeRef CFArrayGetValueAtIndex(TypeRef array, CFIndex index) {
    if (CFGetTypeID(array) != type_id::array || index < 0) return nullptr;
    const auto& items = static_cast<const ArrayObject*>(array)->items;
    if (static_cast<std::size_t>(index) >= items.size()) return nullptr;
    return items[static_cast<std::size_t>(index)];
}

TypeRef create_array(std::vector<TypeRef> adopted_items) { return new ArrayObject(std::move(adopted_items)); }

TypeRef kCFBooleanTrue() { return &boolean(true); }
TypeRef kCFBooleanFalse() { return &boolean(false); }

bool CFBooleanGetValue(TypeRef value) {
    return CFGetTypeID(value) == type_id::boolean && static_cast<const BooleanObject*>(value)->value;
}

TypeRef create_dictionary(const std::vector<std::pair<StringRef, TypeRef>>& entries) {
    auto* dictionary = new DictionaryObject();
    // Unlike create_array, this adds references of its own, so the caller still has to release its
    // own. Duplicate keys are all stored.
    for (const auto& [key, value] : entries) dictionary->entries.emplace_back(retain(key), CFRetain(value));
    return dictionary;
}

TypeRef dictionary_value(TypeRef dictionary, std::string_view key) {
    if (CFGetTypeID(dictionary) != type_id::dictionary) return nullptr;
    // A linear search that compares text, not pointers; with duplicate keys the earliest entry
    // wins.
    for (const auto& [k, value] : static_cast<const DictionaryObject*>(dictionary)->entries) {
        if (string_text(k) == key) return value;
    }
    return nullptr;
}

}  // namespace tandrel::platform::cf
