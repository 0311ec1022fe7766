#include "inputs/ply_header.h"

#include <utility>

#include "inputs/text_fields.h"

namespace nebutool {
namespace {

bool ParseType(std::string_view name, PlyType& type) {
    static const std::pair<std::string_view, PlyType> kNames[] = {
        {"char", PlyType::Int8},      {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
        {"uint8", PlyType::UInt8},    {"short", PlyType::Int16},     {"int16", PlyType::Int16},
        {"ushort", PlyType::UInt16},  {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
        {"int32", PlyType::Int32},    {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
        {"float", PlyType::Float32},  {"float32", PlyType::Float32}, {"double", PlyType::Float64},
        {"float64", PlyType::Float64}};
    for (const auto& [spelling, value] : kNames) {
        if (spelling == name) {
            type = value;
            return true;
        }
    }
    return false;
}

}  // namespace

std::size_t SizeOf(PlyType type) {
    switch (type) {
        case PlyType::Int8:
        case PlyType::UInt8: return 1;
        case PlyType::Int16:
        case PlyType::UInt16: return 2;
        case PlyType::Int32:
        case PlyType::UInt32:
        case PlyType::Float32: return 4;
        case PlyType::Float64: return 8;
    }
    return 0;
}

double Decode(const unsigned char* bytes, PlyType type, ByteOrder order) {
    switch (type) {
        case PlyType::Int8: return Load<std::int8_t>(bytes, order);
        case PlyType::UInt8: return Load<std::uint8_t>(bytes, order);
        case PlyType::Int16: return Load<std::int16_t>(bytes, order);
        case PlyType::UInt16: return Load<std::uint16_t>(bytes, order);
        case PlyType::Int32: return Load<std::int32_t>(bytes, order);
        case PlyType::UInt32: return Load<std::uint32_t>(bytes, order);
        case PlyType::Float32: return Load<float>(bytes, order);
        case PlyType::Float64: return Load<double>(bytes, order);
    }
    return 0;
}

bool PlyElement::HasLists() const {
    for (const PlyProperty& property : properties) {
        if (property.isList) return true;
    }
    return false;
}

std::size_t PlyElement::FixedSize() const {
    std::size_t size = 0;
    for (const PlyProperty& property : properties) size += SizeOf(property.type);
    return size;
}

PlyHeader ReadPlyHeader(LineReader& lines, const InputFile& file) {
    // Comments are read and dropped, so only the elements stay in memory;
    // their number is bounded by the header's bytes.
    constexpr std::uint64_t kHeaderBytes = InputFile::kChunkBytes;
    PlyHeader header;
    std::string_view line;
    std::vector<std::string_view> fields;
    if (!lines.Next(line) || line != "ply") lines.Fail("a PLY file starts with a line \"ply\"");
    bool formatSeen = false;
    for (;;) {
        if (!lines.Next(line)) lines.Fail("the file ends inside the header, before \"end_header\"");
        if (file.Offset() > kHeaderBytes) {
            lines.Fail("the header runs past " + std::to_string(kHeaderBytes) + " bytes without \"end_header\"");
        }
        SplitFields(line, kBlanks, fields);
        if (fields.empty()) continue;
        const std::string_view keyword = fields[0];
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "end_header") break;
        if (keyword == "format") {
            if (fields.size() != 3) lines.Fail("a format line is \"format TYPE 1.0\"");
            if (fields[1] == "ascii") {
                header.format = PlyFormat::Ascii;
            } else if (fields[1] == "binary_little_endian") {
                header.format = PlyFormat::BinaryLittleEndian;
            } else if (fields[1] == "binary_big_endian") {
                header.format = PlyFormat::BinaryBigEndian;
            } else {
                lines.Fail("unknown format " + Quote(fields[1]));
            }
            formatSeen = true;
        } else if (keyword == "element") {
            PlyElement element;
            if (fields.size() != 3 || !ParseCount(fields[2], element.count)) {
                lines.Fail("an element line is \"element NAME COUNT\"");
            }
            element.name = std::string(fields[1]);
            header.elements.push_back(std::move(element));
        } else if (keyword == "property") {
            if (header.elements.empty()) lines.Fail("a property before any element");
            PlyProperty property;
            std::size_t typeField = 1;
            if (fields.size() == 5 && fields[1] == "list") {
                property.isList = true;
                if (!ParseType(fields[2], property.countType)) {
                    lines.Fail("unknown list count type " + Quote(fields[2]));
                }
                if (property.countType == PlyType::Float32 || property.countType == PlyType::Float64) {
                    lines.Fail("a list count of type " + Quote(fields[2]) + ", where counts are integers");
                }
                typeField = 3;
            } else if (fields.size() != 3) {
                lines.Fail("a property line is \"property TYPE NAME\" or \"property list COUNT TYPE NAME\"");
            }
            if (!ParseType(fields[typeField], property.type)) {
                lines.Fail("unknown property type " + Quote(fields[typeField]));
            }
            property.name = std::string(fields[typeField + 1]);
            property.line = lines.LineNumber();
            header.elements.back().properties.push_back(std::move(property));
        } else {
            lines.Fail("unknown header line " + Quote(line));
        }
    }
    if (!formatSeen) lines.Fail("the header ends without a format line");
    return header;
}

}  // namespace nebutool
