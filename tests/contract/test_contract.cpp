// The shape that clients see: record layouts of the Windows builds and the type library
// that widl makes from the interface definition.
#include <windows.h>
#include <ole2.h>
#include <cstddef>
#include <set>
#include <string>
#include <gtest/gtest.h>
#include "KivController.h"
#include "KivIOUnit.h"

#ifdef _WIN32
namespace {

// Records travel by pointer between client, component and controller access component, so
// their layout is part of the contract: the 32-bit build keeps the one fixed for it; the
// 64-bit build has the natural 64-bit layout that widl and the compiler give (pointers and
// VARIANT's record member take 8 bytes). One row per size or offset, one column per
// bitness. The POSIX build has no binary peers and is not held to either.
struct Layout {
    // RecordSize looks this up, so it must be spelled as the type library spells the record. That
    // is why the row for FILETIME is written out by hand with the tag name _FILETIME instead of
    // going through KIV_SIZE.
    const char* record;
    const char* field; // empty: the row is the record's size
    std::size_t actual;
    std::size_t bits32;
    std::size_t bits64;
};

// The record name is turned into text as written, and the field stays empty, which marks the row
// as a size for RecordSize and for the failure message.
#define KIV_SIZE(record, bits32, bits64)                                                           \
    { #record, "", sizeof(record), bits32, bits64 }
#define KIV_OFFSET(record, field, bits32, bits64)                                                  \
    { #record, #field, offsetof(record, field), bits32, bits64 }

// The 64-bit figures follow from 8-byte pointers and alignment. In KivInParams two pointers fill
// bytes 0 to 15, five 4-byte fields follow from 16 to 35, and the end is padded to a multiple of
// 8, giving 40. The 32-bit build has seven 4-byte fields and no padding, giving 28. A field added
// to a record needs a new row here and new figures for the fields behind it.
constexpr Layout kLayouts[] = {
    // clang-format off
    KIV_SIZE(KivInParams,                       28, 40),
    KIV_OFFSET(KivInParams, riid,                    0,  0),
    KIV_OFFSET(KivInParams, pCallback,               4,  8),
    KIV_OFFSET(KivInParams, callType,                8, 16),
    KIV_OFFSET(KivInParams, timeOut,                12, 20),
    KIV_OFFSET(KivInParams, userDef,                16, 24),
    KIV_OFFSET(KivInParams, reserved,               20, 28),
    KIV_OFFSET(KivInParams, cid,                    24, 32),
    KIV_SIZE(KivRetrievalCursor,                16, 16),
    KIV_SIZE(KivRetrievalParams,                28, 28),
    KIV_OFFSET(KivRetrievalParams, mark,             0,  0),
    KIV_OFFSET(KivRetrievalParams, cursor,           4,  4),
    KIV_OFFSET(KivRetrievalParams, noOfElts,        20, 20),
    KIV_OFFSET(KivRetrievalParams, bLast,           24, 24),
    KIV_SIZE(KivUnitData,                        2,  2),
    KIV_OFFSET(KivUnitData, mask,                    0,  0),
    KIV_OFFSET(KivUnitData, data,                    1,  1),
    KIV_SIZE(VARIANT,                           16, 24),
    KIV_SIZE(KivEventData,                      40, 48),
    KIV_OFFSET(KivEventData, userDef,                0,  0),
    KIV_OFFSET(KivEventData, data,                   8,  8),
    KIV_OFFSET(KivEventData, time,                  24, 32),
    KIV_OFFSET(KivEventData, status,                32, 40),
    KIV_OFFSET(KivEventData, eventId,               36, 44),
    {"_FILETIME", "", sizeof(FILETIME),          8,  8},
    KIV_SIZE(KivEventParams,                    24, 32),
    KIV_OFFSET(KivEventParams, riid,                 0,  0),
    KIV_OFFSET(KivEventParams, pSink,                4,  8),
    KIV_OFFSET(KivEventParams, subscriptionType,     8, 16),
    KIV_OFFSET(KivEventParams, pollTime,            12, 20),
    KIV_OFFSET(KivEventParams, userDef,             16, 24),
    KIV_OFFSET(KivEventParams, containData,         20, 28),
    KIV_SIZE(KivOutParams,                      32, 40),
    KIV_OFFSET(KivOutParams, status,                 0,  0),
    KIV_OFFSET(KivOutParams, data,                   8,  8),
    KIV_OFFSET(KivOutParams, userDef,               24, 32),
    KIV_OFFSET(KivOutParams, reserved,              28, 36),
    // clang-format on
};

#undef KIV_SIZE
#undef KIV_OFFSET

// Pointer width decides which column applies, and also which system kind the type library must
// report.
constexpr bool k64 = sizeof(void*) == 8;

// Both the layout test and RecordSize take their figure from here, so the compiler's layout and
// the type library's are held to the same column.
constexpr std::size_t Expected(const Layout& row) {
    return k64 ? row.bits64 : row.bits32;
}

// The size of a record as this build's column has it; 0 for a record not in the table.
std::size_t RecordSize(const std::string& record) {
    // Offset rows carry the same record name, so a row counts as the size only when its field is
    // empty.
    for (const Layout& row : kLayouts)
        if (record == row.record && !*row.field)
            return Expected(row);
    // No complete type has size 0, so a caller can tell a missing row from a real size.
    return 0;
}

} // namespace

// Compares what the compiler made of each record with the column for this bitness. The checks do
// not stop at the first mismatch, so one shifted field shows together with the fields it pushed
// along.
TEST(Contract, RecordLayoutsOfThisBitness) {
    // The message reads "KivInParams.cid, 64-bit build" for an offset row and "KivInParams size,
    // 64-bit build" for a size row.
    for (const Layout& row : kLayouts)
        EXPECT_EQ(row.actual, Expected(row))
            << row.record << (*row.field ? "." : " size") << row.field << (k64 ? ", 64" : ", 32")
            << "-bit build";
}
#endif

// Fields every target must have with Windows widths.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4);
// Both enumerations are stored inside records, so a narrower or wider underlying type would move
// the fields after them.
static_assert(sizeof(KivCallType) == 4 && sizeof(KivContainData) == 4);
// Two one-byte fields with no padding, so an array of these has a stride of 2 bytes.
static_assert(sizeof(KivUnitData) == 2);

// Enumerators cross the binary boundary as plain numbers. Inserting or reordering members would
// still compile here but would change the meaning of calls from clients built earlier, so the
// numbers themselves are pinned.
TEST(Contract, EnumerationValues) {
    EXPECT_EQ(Async, 0);
    EXPECT_EQ(Sync, 1);
    EXPECT_EQ(IOUnitLogicalState_Enabled, 2);
    EXPECT_EQ(IOUnitPhysicalState_Init, 7);
    EXPECT_EQ(KivIOConfigurationRunTime, 1);
    EXPECT_EQ(KivIOConfigurationGeneral, 2);
    EXPECT_EQ(BinaryData, 2);
}

// Two equal identifiers would make QueryInterface or class lookup answer for the wrong type, which
// a copied and unedited GUID can cause without any compiler error.
TEST(Contract, IdentifiersAreDistinct) {
    const GUID* ids[] = {&IID_IKivIOUnit,       &IID_IKivIOUnit2,     &IID_IKivIOUnit3,
                         &IID_IKivHelperBase,   &IID_IKivSubscribe,   &IID_IEnumKivUnitData,
                         &IID__IKivObjectEvents, &IID_IKivBase,       &IID_IKivEnumInternal,
                         &CLSID_KivIOUnit,      &CLSID_KivIOUnit2,    &CLSID_KivIOUnit3,
                         &LIBID_KIVIOUNITLib,   &IID_IKivRequestCallback, &IID_IKivErrorSource,
                         &IID_IKivController,   &IID_IKivConnector,   &CLSID_KivConnector};
    // The inner index starts behind the outer one, so no identifier is compared with itself and
    // each pair is tested once: 18 identifiers make 153 comparisons. A failure names the two
    // positions in the array.
    for (size_t i = 0; i < std::size(ids); ++i)
        for (size_t j = i + 1; j < std::size(ids); ++j)
            EXPECT_FALSE(IsEqualGUID(*ids[i], *ids[j])) << i << " and " << j;
}

#ifdef _WIN32
namespace {

// MEMBERID_NIL asks for the documentation of the type itself and not of one of its members. The
// BSTR belongs to the caller, so it is copied and then freed.
std::wstring Name(ITypeInfo* info) {
    BSTR name = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    // A null BSTR stands for an empty string, but a std::wstring must not be built from a null
    // pointer.
    std::wstring s = name ? name : L"";
    SysFreeString(name);
    return s;
}

// Opens the type library afresh for each test and owns the one reference to it.
struct TypeLibFixture : ::testing::Test {
    ITypeLib* lib = nullptr;
    void SetUp() override {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring p(path, n);
        // Keeps the directory with its separator, so C:\out\tests.exe leads to
        // C:\out\KivIOUnit.tlb. Without a separator npos + 1 wraps to 0 and the bare file name is
        // left.
        p = p.substr(0, p.find_last_of(L"\\/") + 1) + L"KivIOUnit.tlb";
        // A fatal failure here keeps the test body from running, so the tests may use lib without
        // checking it.
        ASSERT_EQ(LoadTypeLib(p.c_str(), &lib), S_OK);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and lib is still null then.
        if (lib)
            lib->Release();
    }
    // Returns the first type with exactly this name, or null. The caller owns the reference and
    // must release it; types that do not match are released on the way.
    ITypeInfo* Find(const wchar_t* name) {
        for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
            ITypeInfo* info = nullptr;
            if (SUCCEEDED(lib->GetTypeInfo(i, &info))) {
                if (Name(info) == name)
                    return info;
                info->Release();
            }
        }
        return nullptr;
    }
};

} // namespace

TEST_F(TypeLibFixture, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_KIVIOUNITLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0u);
    // The 64-bit build's library describes 64-bit records and registers under win64.
    EXPECT_EQ(attr->syskind, k64 ? SYS_WIN64 : SYS_WIN32);
    // The attribute block belongs to the library and has to be handed back while the library is
    // still open, that is before TearDown.
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, help = nullptr;
    // Index -1 means the library itself instead of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"KIVIOUNITLib");
    EXPECT_STREQ(help, L"KivIOUnit 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(help);
}

// Looks up each type by name, so the order of types in the library does not matter, and then
// checks its kind and, for records and enumerations, its size.
TEST_F(TypeLibFixture, EveryTypeByNameKindAndSize) {
    // Records are sized from the layout table, the enumerations are 4 bytes wide.
    struct Row {
        const char* name;
        TYPEKIND kind;
    } rows[] = {
        {"IKivIOUnit", TKIND_INTERFACE},         {"IKivIOUnit2", TKIND_INTERFACE},
        {"IKivIOUnit3", TKIND_INTERFACE},        {"IKivHelperBase", TKIND_INTERFACE},
        {"IKivSubscribe", TKIND_INTERFACE},      {"IEnumKivUnitData", TKIND_INTERFACE},
        {"_IKivObjectEvents", TKIND_INTERFACE},
        {"KivInParams", TKIND_RECORD},           {"KivRetrievalParams", TKIND_RECORD},
        {"KivRetrievalCursor", TKIND_RECORD},    {"KivUnitData", TKIND_RECORD},
        {"KivEventData", TKIND_RECORD},          {"KivEventParams", TKIND_RECORD},
        {"_FILETIME", TKIND_RECORD},
        {"KivCallType", TKIND_ENUM},             {"KivIOUnitLogicalState", TKIND_ENUM},
        {"KivIOUnitPhysicalState", TKIND_ENUM},  {"KivIOConfigurationType", TKIND_ENUM},
        {"KivIOUnitSubscriptions", TKIND_ENUM},  {"KivContainData", TKIND_ENUM},
        {"KivIOUnit", TKIND_COCLASS},            {"KivIOUnit2", TKIND_COCLASS},
        {"KivIOUnit3", TKIND_COCLASS},
    };
    for (const Row& row : rows) {
        const std::string name = row.name;
        // Names are kept narrow because RecordSize and the messages take them so. Widening
        // character by character is enough for these ASCII names.
        ITypeInfo* info = Find(std::wstring(name.begin(), name.end()).c_str());
        ASSERT_NE(info, nullptr) << "missing " << name;
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, row.kind) << name;
        if (row.kind == TKIND_RECORD) {
            // A record listed here without a size row stops the test with its own message, instead
            // of failing as a comparison with 0.
            ASSERT_NE(RecordSize(name), 0u) << name << " is not in the layout table";
            EXPECT_EQ(attr->cbSizeInstance, RecordSize(name)) << name;
        } else if (row.kind == TKIND_ENUM) {
            EXPECT_EQ(attr->cbSizeInstance, 4u) << name;
        }
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
    // Internal interfaces stay out of the library.
    EXPECT_EQ(Find(L"IKivBase"), nullptr);
    EXPECT_EQ(Find(L"IKivEnumInternal"), nullptr);
}

TEST_F(TypeLibFixture, ThreeClassesWithTheirInterfacesInOrder) {
    struct Row {
        const wchar_t* cls;
        const wchar_t* help;
        // Interface names with their exact flags, in the order the class lists them; position k
        // here is compared with implemented type k.
        std::vector<std::pair<std::wstring, int>> impls;
    } rows[] = {
        {L"KivIOUnit", L"KivIOUnit Class",
         {{L"IKivIOUnit", IMPLTYPEFLAG_FDEFAULT},
          {L"IKivHelperBase", 0},
          {L"_IKivObjectEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
          {L"IKivSubscribe", 0},
          {L"IKivIOUnit2", 0},
          {L"IKivIOUnit3", 0}}},
        {L"KivIOUnit2", L"KivIOUnit2 Class",
         {{L"IKivIOUnit", 0},
          {L"IKivHelperBase", 0},
          {L"_IKivObjectEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
          {L"IKivSubscribe", 0},
          {L"IKivIOUnit2", IMPLTYPEFLAG_FDEFAULT}}},
        {L"KivIOUnit3", L"KivIOUnit3 Class",
         {{L"IKivIOUnit", 0},
          {L"IKivHelperBase", 0},
          {L"_IKivObjectEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
          {L"IKivSubscribe", 0},
          {L"IKivIOUnit2", 0},
          {L"IKivIOUnit3", IMPLTYPEFLAG_FDEFAULT}}},
    };
    // Counting the classes catches an additional one, which the lookups by name below would not
    // notice.
    int coclasses = 0;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (SUCCEEDED(lib->GetTypeInfoType(i, &kind)) && kind == TKIND_COCLASS)
            ++coclasses;
    }
    EXPECT_EQ(coclasses, 3);
    for (const Row& row : rows) {
        ITypeInfo* info = Find(row.cls);
        ASSERT_NE(info, nullptr);
        BSTR help = nullptr;
        info->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr);
        EXPECT_STREQ(help, row.help);
        SysFreeString(help);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
        // The loop below uses one index for both lists, so the lengths must agree before it
        // starts.
        ASSERT_EQ(attr->cImplTypes, row.impls.size());
        info->ReleaseTypeAttr(attr);
        for (UINT k = 0; k < row.impls.size(); ++k) {
            // An implemented type is reached in two steps: the index gives a reference handle, and
            // the handle gives the type information, which has to be released.
            HREFTYPE ref;
            ITypeInfo* impl = nullptr;
            INT flags = -1;
            ASSERT_EQ(info->GetRefTypeOfImplType(k, &ref), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, &impl), S_OK);
            ASSERT_EQ(info->GetImplTypeFlags(k, &flags), S_OK);
            EXPECT_EQ(Name(impl), row.impls[k].first);
            // Flags are compared whole, so a stray flag fails as well as a lost one. The event
            // interface, for instance, must be both default and source.
            EXPECT_EQ(flags, row.impls[k].second) << k;
            impl->Release();
        }
        info->Release();
    }
}

TEST_F(TypeLibFixture, InterfaceHelpStringsAndSlots) {
    struct Row {
        const wchar_t* name;
        const wchar_t* help;
        int functions; // own operations, after the base interface's
    } rows[] = {
        {L"IKivIOUnit", L"IKivIOUnit Interface", 12},
        {L"IKivIOUnit2", L"IKivIOUnit2 Interface", 2},
        {L"IKivIOUnit3", L"IKivIOUnit3 Interface", 1},
        {L"IKivHelperBase", L"IKivHelperBase Interface", 2},
        {L"IKivSubscribe", L"IKivSubscribe Interface", 2},
        {L"IEnumKivUnitData", L"", 7},
        {L"_IKivObjectEvents", L"", 1},
    };
    for (const Row& row : rows) {
        ITypeInfo* info = Find(row.name);
        ASSERT_NE(info, nullptr);
        BSTR help = nullptr;
        info->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr);
        // A missing help string and an empty one count as the same, which the rows with an empty
        // text rely on.
        EXPECT_STREQ(help ? help : L"", row.help);
        SysFreeString(help);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        // A changed count means that slots were added or removed, which moves the vtable positions
        // that compiled clients call through.
        EXPECT_EQ(attr->cFuncs, row.functions);
        // These are custom interfaces: neither dual nor marked as automation compatible.
        EXPECT_FALSE(attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
}
#endif
