/*
 * Rewrites records field by field, from a reader over the old bytes to a writer over the new ones.
 * The fields have no tags, so the order of the copy calls is the record layout, and a call left
 * out or moved shifts all that follows. Reader and writer remember failures, so the converters run
 * to the end and Finish gives the verdict. Flow records share one frame of magic, version, length
 * and end marker, inside which a converter for each version step does the fields; legacy records
 * have a path of their own.
 */
#include "Caching/RecordTransformers.h"

#include "Agent/PYXFlowObject.h"
#include "Agent/StringCodec.h"
#include "Common/InterfaceInfo.h"

namespace {

// These must match what the converters insert. Legacy: three user types of 2 bytes. Version 2: 20
// zero bytes and four times "Unknown" with a 2-byte length, 20 + 4 * 9 = 56. Version 3: one
// direction byte and a 2-byte session count.
constexpr size_t kLegacyGrowth = 6;
constexpr size_t kVersion2Growth = kMaxRecordGrowth;
constexpr size_t kVersion3Growth = 3;

constexpr size_t kMaxLegacyText = 1024;
constexpr size_t kMagicSize = PYXFlowObject::kMagic.size();
constexpr size_t kHashSize = PYXFlowObject::kHashSize;
constexpr size_t kPidSize = 4;
constexpr size_t kPortSize = 2;
constexpr size_t kUserTypeSize = 2;
constexpr size_t kMeasurementsSize = 33; // Protocol, both times, both byte counts, interface and address family.
constexpr size_t kMillisecondsAndParentPidSize = 20;
constexpr std::string_view kEndMarker = "EM";

// Carries fields over from the old record to the new one.
struct FieldCopier {
    FieldCopier& Fixed(size_t size) {
        out.WriteBytes(in.Take(size));
        return *this;
    }

    template <std::integral T>
    T Count() {
        T count = 0;
        in.Read(count);
        out.Write(count);
        return count;
    }

    FieldCopier& Texts(size_t count) {
        // The count comes from the record, so a damaged one must not keep the loop going once the
        // input has run out.
        for (; count > 0 && Ok(); --count) {
            Fixed(Count<uint16_t>());
        }
        return *this;
    }

    FieldCopier& TextList() { return Texts(Count<uint16_t>()); }

    FieldCopier& LegacyTexts(size_t count) {
        for (; count > 0 && Ok(); --count) {
            const std::string_view text = in.TakeTerminated();
            if (text.size() > kMaxLegacyText) {
                // Failing the writer makes Ok() false, which ends the loop and turns the result
                // into LV_INVALID_ARGUMENT.
                out.Fail();
            }
            out.WriteBytes(AsBytes(text)).Write('\0');
        }
        return *this;
    }

    FieldCopier& InsertZeros(size_t count) {
        const std::span<uint8_t> zeros = out.Reserve(count);
        std::fill(zeros.begin(), zeros.end(), 0);
        return *this;
    }

    bool Ok() const { return in.Ok() && out.Ok(); }

    LV_STATUSCODE Finish(size_t& size) const {
        size = out.Written();
        return Ok() ? LV_SUCCESS : LV_INVALID_ARGUMENT;
    }

    ByteReader in;
    ByteWriter out;
};

// Kept apart from the rest of version 1 because version 3 puts its direction byte between the two.
void copyEndpoints(FieldCopier& copy) {
    copy.Fixed(kPidSize).Texts(1).Fixed(kPortSize).Texts(1).Fixed(kPortSize);
}

void copyRestOfVersion1(FieldCopier& copy) {
    copy.Fixed(kMeasurementsSize);
    copy.Texts(4); // Names and hashes of the process and its parent.
    for (int user = 0; user < 3; ++user) {
        copy.Texts(1).Fixed(kUserTypeSize);
    }
    copy.Texts(2);              // DNS suffix and destination host.
    copy.TextList().TextList(); // Module names and hashes.
}

// What version 2 adds comes after all fields of version 1. The old record has no values for it,
// hence zeros and placeholder texts.
void convertToVersion2(FieldCopier& copy) {
    copyEndpoints(copy);
    copyRestOfVersion1(copy);
    copy.InsertZeros(kMillisecondsAndParentPidSize);
    for (int pathOrArguments = 0; pathOrArguments < 4; ++pathOrArguments) {
        WriteLengthPrefixedString(copy.out, "Unknown");
    }
}

void convertToVersion3(FieldCopier& copy) {
    copyEndpoints(copy);
    copy.out.Write(uint8_t{1}); // The direction: outbound.
    copyRestOfVersion1(copy);
    copy.Fixed(kMillisecondsAndParentPidSize).Texts(4);
    copy.out.Write(uint16_t{0}); // No sessions.
}

LV_STATUSCODE transformFlowRecord(ByteView input, std::span<uint8_t> output, size_t& size, uint8_t fromVersion,
                                  size_t growth, void (*convertFields)(FieldCopier&)) {
    const std::string_view magic = AsText(input).substr(0, kMagicSize);
    if (magic != PYXFlowObject::kMagic && magic != PYXFlowObject::kLegacyMagic && magic != InterfaceInfo::kMagic) {
        return LV_INVALID_ARGUMENT;
    }
    // Set before the check, so that a caller that gets LV_NO_ROOM knows what to provide: a flow
    // record of 100 bytes going to version 2 asks for 156. Finish later replaces it by the bytes
    // really written.
    size = input.size() + (magic == InterfaceInfo::kMagic ? 0 : growth);
    if (output.size() < size) {
        return LV_NO_ROOM;
    }

    FieldCopier copy{ByteReader(input), ByteWriter(output)};
    copy.Fixed(kMagicSize);
    const ByteView rest = copy.in.Rest();
    // Whatever is not a flow record of exactly fromVersion is copied whole, which lets a migration
    // pass over rows that are already newer. A bare magic with nothing after it is copied too.
    if (magic != PYXFlowObject::kMagic || (!rest.empty() && rest.front() != fromVersion)) {
        return copy.Fixed(rest.size()).Finish(size);
    }
    copy.in.Take(sizeof(uint8_t) + sizeof(uint32_t));
    // The new length is known only after the fields are converted, so its place is reserved here
    // and filled through a second writer. It counts what follows the header, end marker included.
    ByteWriter length(copy.out.Write<uint8_t>(fromVersion + 1).Reserve(sizeof(uint32_t)));
    const size_t headerSize = copy.out.Written();
    convertFields(copy);
    copy.in.Take(kEndMarker.size());
    copy.out.WriteBytes(AsBytes(kEndMarker));
    length.Write(static_cast<uint32_t>(copy.out.Written() - headerSize));
    return copy.Finish(size);
}

} // namespace

LV_STATUSCODE transformLegacyRecord(ByteView input, std::span<uint8_t> output, size_t& size) {
    if (!AsText(input).starts_with(PYXFlowObject::kLegacyMagic) || output.size() < input.size() + kLegacyGrowth) {
        return LV_INVALID_ARGUMENT;
    }
    FieldCopier copy{ByteReader(input), ByteWriter(output)};
    // The legacy magic is kept, so the later version steps copy the result unchanged.
    copy.Fixed(kMagicSize + kPidSize).LegacyTexts(1).Fixed(kPortSize).LegacyTexts(1).Fixed(kPortSize);
    copy.Fixed(kMeasurementsSize);
    copy.LegacyTexts(2).Fixed(2 * kHashSize); // Names and hashes of the process and its parent.
    for (int user = 0; user < 3; ++user) {
        copy.LegacyTexts(1).InsertZeros(kUserTypeSize);
    }
    copy.LegacyTexts(2);                            // DNS suffix and destination host.
    // The argument is evaluated first, so the count is copied ahead of the texts that it
    // announces.
    copy.LegacyTexts(copy.Count<uint32_t>());       // Module names.
    copy.Fixed(copy.Count<uint32_t>() * kHashSize); // Module hashes.
    return copy.Finish(size);
}

LV_STATUSCODE transformFlowRecordV1ToV2(ByteView input, std::span<uint8_t> output, size_t& size) {
    return transformFlowRecord(input, output, size, 1, kVersion2Growth, convertToVersion2);
}

LV_STATUSCODE transformFlowRecordV2ToV3(ByteView input, std::span<uint8_t> output, size_t& size) {
    return transformFlowRecord(input, output, size, 2, kVersion3Growth, convertToVersion3);
}
