// Fuzz target: MIF decoding. The input is a MIF buffer for a design holding
// every item type code, or (first byte odd) the body of one whose header is
// rebuilt, so that the item checks are reached past the checksum, or (first
// byte 2 mod 4) the stored form of a design. A decoded object must encode
// back to the same bytes, copy and free cleanly; nothing may read outside
// the input.
#include "host/hostcore/kmif.h"
#include "host/hostcore/kmif_internal.h"
#include "host/hostcore/kmsc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static Kmif_Dictionary *dictionary = nullptr;
static Kmif_Design *every = nullptr;

static void defineDesigns()
{
    dictionary = kmif_DictionaryCreate(nullptr);
    kmif_DesignCreate(dictionary, "Leaf", nullptr, KMIF_INT32, "id", KMIF_DOUBLE, "value", KMIF_STRING, "note",
                      KMIF_END);
    every = kmif_DesignCreate(dictionary, "Every", nullptr, KMIF_ENUM, "kind", "A", "B", (char *)0, KMIF_INT32,
                              "number", KMIF_FLOAT, "ratio", KMIF_DOUBLE, "length", KMIF_STRING, "name",
                              KMIF_FIXED_ENUM, "states", "Init", "Fixed", (char *)0, 3, KMIF_FIXED_INT32, "ids", 2,
                              KMIF_FIXED_FLOAT, "color", 3, KMIF_FIXED_DOUBLE, "affine", 2, KMIF_COUNTED_INT32,
                              "idList", KMIF_COUNTED_FLOAT, "weights", KMIF_COUNTED_DOUBLE, "values",
                              KMIF_COUNTED_RECORD, "leaves", "Leaf", KMIF_RECORD_POINTER, "single", "Leaf",
                              KMIF_BASEDATA_POINTER, "matrix", KMIF_END);
    if (!every) abort();
}

static uint32_t crc32Of(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return ~c;
}

static void decodeAndCheck(const uint8_t *data, size_t size)
{
    void *object = kmif_ObjectAllocate(every, nullptr);
    Kerr_ErrorReport *err = nullptr;
    if (kmif_ConvertToHost((int32_t)size, data, every, object, &err)) {
        int32_t again = 0;
        void *encoded = kmif_EncodeToNewBuffer(object, every, &again, nullptr);
        if (!encoded || (size_t)again != size || memcmp(encoded, data, size) != 0) abort();
        kmsc_HeapFree(encoded);
        void *copy = kmif_ObjectCopy(object, every, nullptr);
        if (!copy) abort();
        kmif_ObjectFree(copy, every, nullptr);
    } else if (!err) {
        abort(); /* a refusal always carries a report */
    }
    kerr_DeleteErrorReportEx(&err);
    kmif_ObjectFree(object, every, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!dictionary) defineDesigns();
    if (size < 1 || size > (1u << 20)) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    if (mode % 4 == 2) {
        Kmif_Dictionary *dict = kmif_DictionaryCreate(nullptr);
        const char *names[] = {"Fuzzed", "Leaf"};
        int32_t leafSize = 0;
        void *leafForm = kmif_DesignEncode(kmif_FindDesignByName(dictionary, "Leaf", nullptr), &leafSize, nullptr);
        std::vector<uint8_t> exact(data, data + size);
        const void *forms[] = {exact.data(), leafForm};
        int32_t sizes[] = {(int32_t)size, leafSize};
        Kerr_ErrorReport *err = nullptr;
        if (kmif_DictionaryAddEncoded(dict, 2, names, forms, sizes, &err)) {
            Kmif_Design *fuzzed = kmif_FindDesignByName(dict, "Fuzzed", nullptr);
            void *object = kmif_ObjectAllocate(fuzzed, nullptr);
            kmif_ObjectFree(kmif_ObjectCopy(object, fuzzed, nullptr), fuzzed, nullptr);
            kmif_ObjectFree(object, fuzzed, nullptr);
        }
        kerr_DeleteErrorReportEx(&err);
        kmsc_HeapFree(leafForm);
        kmif_DictionaryDestroy(dict, nullptr);
        return 0;
    }
    if (mode % 2 == 1) {
        /* Rebuild the header around the body in a buffer of exactly its size. */
        std::vector<uint8_t> sealed(size + KMIF_HEADER_BYTES);
        memcpy(sealed.data(), "KMIF", 4);
        uint32_t length = (uint32_t)sealed.size();
        memcpy(sealed.data() + 4, &length, 4);
        if (size) memcpy(sealed.data() + KMIF_HEADER_BYTES, data, size);
        uint32_t crc = crc32Of(sealed.data() + KMIF_HEADER_BYTES, size);
        memcpy(sealed.data() + 8, &crc, 4);
        decodeAndCheck(sealed.data(), sealed.size());
        return 0;
    }
    std::vector<uint8_t> exact(data, data + size);
    decodeAndCheck(exact.data(), exact.size());
    return 0;
}
