// The language manager over LANG chunks built byte by byte inside a small
// game data file image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Language_Manager.h"
#include "foundation/MemoryManager.h"

namespace {

struct LanguageRow {
    // A null name is written as offset 0, which the loader reads back as a null pointer.
    const char* language;  // null: offset 0
    const char* region;
    std::vector<const char*> texts;
};

// A game data file image: a dummy header, a string area and the LANG chunk
// ("LANG", size, payload). Offsets in the payload count from the image start.
class WadBuilder {
public:
    // Eight filler bytes keep every real string off offset 0, so 0 can stand for null.
    WadBuilder() { bytes_.assign(8, 0xAB); }

    // Each string is appended with its NUL, and the result is its offset from the image start.
    uint32_t String(const char* text)
    {
        if (text == nullptr) return 0;
        uint32_t offset = static_cast<uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), text, text + strlen(text) + 1);
        return offset;
    }

    // Writes v low byte first.
    void U32(std::vector<uint8_t>& out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    // Returns the payload's offset in the image; payloadSize gets its size.
    size_t Lang(const std::vector<const char*>& names, const std::vector<LanguageRow>& languages,
                int32_t languageCount, int32_t entryCount)
    {
        // All strings are placed in the image before the chunk, so every offset in the payload
        // points backwards into the file.
        std::vector<uint32_t> nameOffsets;
        for (const char* n : names) nameOffsets.push_back(String(n));
        std::vector<std::vector<uint32_t>> records;
        for (const LanguageRow& l : languages) {
            std::vector<uint32_t> r = {String(l.language), String(l.region)};
            for (const char* t : l.texts) r.push_back(String(t));
            records.push_back(r);
        }
        std::vector<uint8_t> payload;
        U32(payload, 0x12345678);  // first word, not read
        // The counts are written as given, not taken from the vectors, so a test can make them
        // disagree with the data.
        U32(payload, static_cast<uint32_t>(languageCount));
        U32(payload, static_cast<uint32_t>(entryCount));
        for (uint32_t o : nameOffsets) U32(payload, o);
        // Each record is its language and region offsets followed by one text offset per entry
        // name.
        for (const auto& r : records)
            for (uint32_t o : r) U32(payload, o);

        bytes_.insert(bytes_.end(), {'L', 'A', 'N', 'G'});
        U32(bytes_, static_cast<uint32_t>(payload.size()));
        size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        payloadSize_ = static_cast<uint32_t>(payload.size());
        return at;
    }

    std::vector<uint8_t>& Bytes() { return bytes_; }
    uint32_t PayloadSize() const { return payloadSize_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t payloadSize_ = 0;
};

// The language and region are returned as copies that the caller frees; "<null>" marks a null
// part, and isNull is set only when both are null.
std::string Current(bool* isNull = nullptr)
{
    char* language = nullptr;
    char* region = nullptr;
    Language_GetCurrent(&language, &region);
    if (isNull != nullptr) *isNull = language == nullptr && region == nullptr;
    std::string text = std::string(language ? language : "<null>") + "/" + (region ? region : "<null>");
    if (language != nullptr) KILN_FREE(language);
    if (region != nullptr) KILN_FREE(region);
    return text;
}

class LanguageManagerTest : public ::testing::Test {
protected:
    void TearDown() override { Language_Free(); }

    // The loader gets the payload with its size and also the whole image, against which string
    // offsets are resolved.
    bool Load(WadBuilder& wad, size_t at)
    {
        return Language_Load(wad.Bytes().data() + at, wad.PayloadSize(), wad.Bytes().data(), wad.Bytes().size());
    }
};

TEST_F(LanguageManagerTest, NoLanguagesLeavesNothingSelected)
{
    WadBuilder wad;
    size_t at = wad.Lang({"title"}, {}, 0, 1);
    EXPECT_TRUE(Load(wad, at));
    // With no language records, nothing is selected and both counts read 0, even though one entry
    // name is given.
    EXPECT_EQ(Language_GetSelected(), -1);
    EXPECT_EQ(Language_GetCount(), 0);
    EXPECT_EQ(Language_GetEntryCount(), 0);
    bool isNull = false;
    Current(&isNull);
    EXPECT_TRUE(isNull);
    Language_Select("en", "");  // nothing to choose from
    EXPECT_EQ(Language_GetSelected(), -1);
}

TEST_F(LanguageManagerTest, SelectionByLanguageAndRegion)
{
    WadBuilder wad;
    size_t at = wad.Lang({"title", "colour"},
                         {{"en", "", {"Title", "Color"}},
                          {"en", "GB", {"Title", "Colour"}},
                          {"fr", "", {"Titre", nullptr}},
                          {"fr", "CA", {"Titre", "Couleur"}},
                          {"pt", "BR", {"Titulo", "Cor"}},
                          {"pt", "PT", {"Titulo", "Cor"}},
                          {"fr", nullptr, {"Titre", "Couleur"}}},
                         7, 2);
    ASSERT_TRUE(Load(wad, at));
    // Loading selects record 0 at once.
    EXPECT_EQ(Language_GetSelected(), 0);
    EXPECT_EQ(Current(), "en/");

    struct Case {
        const char* language;
        const char* region;
        int32_t selected;
    };
    const Case cases[] = {
        {"en", "US", 0},  // no exact region: the record without one
        {"en", "GB", 1},  // exact
        {"de", "", 0},    // unknown language: record 0
        {"fr", "CA", 3},  // exact, even after an empty-region record
        {"fr", "BE", 6},  // the last record of fr without a region (a null region counts)
        {"pt", "AO", 4},  // no record without a region: the first of the language
        {"pt", "PT", 5},
        {"EN", "GB", 0},  // names compare exactly
    };
    for (const Case& c : cases) {
        Language_Select(c.language, c.region);
        EXPECT_EQ(Language_GetSelected(), c.selected) << c.language << "/" << c.region;
    }

    Language_Select("en", "GB");
    // A null language or region leaves the earlier choice of en/GB in place.
    Language_Select(nullptr, "GB");  // ignored
    Language_Select("fr", nullptr);  // ignored
    EXPECT_EQ(Language_GetSelected(), 1);
    EXPECT_EQ(Current(), "en/GB");

    // Texts point into the file; an offset of 0 is null.
    EXPECT_STREQ(Language_GetEntryName(1), "colour");
    EXPECT_STREQ(Language_GetRecord(1)->texts[1], "Colour");
    EXPECT_EQ(Language_GetRecord(2)->texts[1], nullptr);
    EXPECT_EQ(Language_GetRecord(6)->region, nullptr);
    const uint8_t* begin = wad.Bytes().data();
    const char* text = Language_GetRecord(3)->texts[1];
    // The text is a pointer inside the image, not a copy.
    EXPECT_TRUE(reinterpret_cast<const uint8_t*>(text) >= begin &&
                reinterpret_cast<const uint8_t*>(text) < begin + wad.Bytes().size());
}

TEST_F(LanguageManagerTest, MalformedChunksAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>& bytes, size_t at, uint32_t* size)> damage;
    };
    const Case cases[] = {
        {"counts larger than the chunk",
         [](std::vector<uint8_t>& b, size_t at, uint32_t*) { b[at + 4] = 0xFF; b[at + 5] = 0xFF; b[at + 6] = 0xFF; }},
        {"chunk cut short", [](std::vector<uint8_t>&, size_t, uint32_t* size) { *size -= 4; }},
        {"header cut short", [](std::vector<uint8_t>&, size_t, uint32_t* size) { *size = 8; }},
        {"string offset past the file",
         [](std::vector<uint8_t>& b, size_t at, uint32_t*) { b[at + 12 + 3] = 0x7F; }},
        {"text without its NUL at the end of the file",
         [](std::vector<uint8_t>& b, size_t at, uint32_t*) {
             uint32_t offset = static_cast<uint32_t>(b.size());
             b.push_back('z');
             // The record starts at at + 16 after the 12-byte header and the single name offset;
             // after its language and region, at + 24 is the first text, now pointed at a last
             // byte with no NUL after it.
             memcpy(&b[at + 24], &offset, 4);  // the record's first text
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WadBuilder wad;
        size_t at = wad.Lang({"title"}, {{"en", "", {"Title"}}}, 1, 1);
        std::vector<uint8_t>& bytes = wad.Bytes();
        uint32_t size = wad.PayloadSize();
        // Each case loads the undamaged image first, so the checks after the damaged load show a
        // failed load also clears what was loaded before.
        ASSERT_TRUE(Language_Load(bytes.data() + at, size, bytes.data(), bytes.size()));
        c.damage(bytes, at, &size);
        EXPECT_FALSE(Language_Load(bytes.data() + at, size, bytes.data(), bytes.size()));
        EXPECT_EQ(Language_GetCount(), 0);
        EXPECT_EQ(Language_GetSelected(), -1);
    }
}

}  // namespace
