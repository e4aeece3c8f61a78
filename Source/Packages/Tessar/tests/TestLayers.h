/*
 * Lets a test send requests through chosen layers and see what comes out at the bottom. The test
 * puts a Store in the file's sinkContext, links copies of layer tables with HandStack and starts
 * its requests at Top(). The bottom table keeps no state of its own: its entries find the Store
 * through the request's file, so one table serves several stores at once. Pattern supplies
 * repeatable bytes to store.
 */
#pragma once
// A bottom layer over a byte vector that records the requests reaching it, and stacks built
// by hand from layer tables.
#include "Packages/Tessar/IOStack.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace TessarTest {

struct Store {
    struct Op {
        uint32_t code;
        int64_t position;
        uint32_t length;
        bool operator==(const Op&) const = default;
    };
    std::vector<uint8_t> bytes;
    std::vector<Op> ops; // reads, writes and size changes, in order
    // Spoils the first byte handed out by a read; the stored bytes stay as they are.
    bool corruptReads = false;
    // Refused writes still appear in ops.
    bool failWrites = false;
    bool released = false;

    std::vector<Op> Writes() const
    {
        std::vector<Op> out;
        for (const Op& op : ops)
            if (op.code == System_Tessar::kRequestWrite)
                out.push_back(op);
        return out;
    }
    std::vector<Op> Reads() const
    {
        std::vector<Op> out;
        for (const Op& op : ops)
            if (op.code == System_Tessar::kRequestRead)
                out.push_back(op);
        return out;
    }
};

inline Store* StoreOf(const System_Tessar::IORequest& request)
{
    // The cast is unchecked, so sinkContext must point to a Store before any request that uses it.
    return static_cast<Store*>(request.file->sinkContext);
}

inline System_Tessar::IOLayer MakeStoreLayer()
{
    using namespace System_Tessar;
    IOLayer layer{0x40000000u, nullptr, {}};
    layer.entries[EntryIndex(kRequestOpen)] = [](const IOLayer*, IORequest&) { return true; };
    layer.entries[EntryIndex(kRequestRelease)] = [](const IOLayer*, IORequest& r) {
        StoreOf(r)->released = true;
        return true;
    };
    layer.entries[EntryIndex(kRequestRead)] = [](const IOLayer*, IORequest& r) {
        Store* store = StoreOf(r);
        // Logged before the range check and with the length asked for, so failed and shortened
        // reads show up as they were requested.
        store->ops.push_back({kRequestRead, r.position, r.length});
        if (r.position < 0 || size_t(r.position) > store->bytes.size())
            return false;
        // A read across the end is cut short: with 10 bytes stored, 8 asked at position 6 give 4,
        // any at 10 give 0 and still succeed, and position 11 fails.
        const size_t count = std::min<size_t>(r.length, store->bytes.size() - size_t(r.position));
        std::memcpy(r.buffer, store->bytes.data() + r.position, count);
        if (store->corruptReads && count)
            static_cast<uint8_t*>(r.buffer)[0] ^= 0x5A;
        r.length = uint32_t(count);
        return true;
    };
    layer.entries[EntryIndex(kRequestWrite)] = [](const IOLayer*, IORequest& r) {
        Store* store = StoreOf(r);
        store->ops.push_back({kRequestWrite, r.position, r.length});
        if (store->failWrites || r.position < 0)
            return false;
        // Writing past the end grows the store and fills the gap with zeros: 2 bytes at position
        // 10 of a 4-byte store make 12, with 4 to 9 zero.
        if (store->bytes.size() < size_t(r.position) + r.length)
            store->bytes.resize(size_t(r.position) + r.length);
        std::memcpy(store->bytes.data() + r.position, r.buffer, r.length);
        return true;
    };
    layer.entries[EntryIndex(kRequestGetSize)] = [](const IOLayer*, IORequest& r) {
        r.position = int64_t(StoreOf(r)->bytes.size());
        return true;
    };
    layer.entries[EntryIndex(kRequestSetSize)] = [](const IOLayer*, IORequest& r) {
        Store* store = StoreOf(r);
        store->ops.push_back({kRequestSetSize, r.position, 0});
        store->bytes.resize(size_t(r.position));
        return true;
    };
    layer.entries[EntryIndex(kRequestClose)] = [](const IOLayer*, IORequest&) { return true; };
    layer.entries[EntryIndex(kRequestFreeBlocks)] = [](const IOLayer*, IORequest&) { return true; };
    return layer;
}

inline const System_Tessar::IOLayer kStoreLayer = MakeStoreLayer();

// Copies of the tables linked top to bottom.
class HandStack {
public:
    HandStack(std::initializer_list<const System_Tessar::IOLayer*> tables)
    {
        layers_.reserve(tables.size());
        for (const System_Tessar::IOLayer* table : tables)
            layers_.push_back(*table);
        // Linked only once the vector is full, because the links are addresses of its elements.
        // The tables passed in keep their own links.
        for (size_t i = 0; i < layers_.size(); ++i)
            layers_[i].next = i + 1 < layers_.size() ? &layers_[i + 1] : nullptr;
    }
    const System_Tessar::IOLayer* Top() const { return layers_.data(); }

private:
    std::vector<System_Tessar::IOLayer> layers_;
};

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    // Adding 1 keeps seed 0 away from state 0, from which the shifts below would give nothing but
    // zeros. Seed 0 starts at 1, and its first step gives 0x42021, so the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return bytes;
}

} // namespace TessarTest
