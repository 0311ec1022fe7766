/*
 * Reads the text header of a PCD file up to its DATA line, then checks the lines against each
 * other and lays the fields out into a record. ReadPcdHeader collects keyword lines in whatever
 * order they come, so the checks between them wait until DATA ends the loop. DecodePcdValue turns
 * a field's bytes into a double, relying on the type and size pairs ValidType lets through.
 */
#include "inputs/pcd_header.h"

#include "inputs/byte_order.h"
#include "inputs/text_fields.h"

namespace nebutool {
namespace {

bool ValidType(char type, unsigned size) {
    if (type == 'F') return size == 4 || size == 8;
    return (type == 'I' || type == 'U') && (size == 1 || size == 2 || size == 4 || size == 8);
}

// Fails with the current line's number, which after the header loop is that of the DATA line.
std::uint64_t ParseCountField(const LineReader& lines, std::string_view field, const char* what) {
    std::uint64_t value = 0;
    if (!ParseCount(field, value)) lines.Fail("not " + std::string(what) + ": " + Quote(field));
    return value;
}

}  // namespace

double DecodePcdValue(const unsigned char* bytes, const PcdField& field) {
    if (field.type == 'F') return field.size == 4 ? LoadLittle<float>(bytes) : LoadLittle<double>(bytes);
    if (field.type == 'I') {
        switch (field.size) {
            case 1: return LoadLittle<std::int8_t>(bytes);
            case 2: return LoadLittle<std::int16_t>(bytes);
            case 4: return LoadLittle<std::int32_t>(bytes);
            // A double holds integers exactly up to 2^53; larger 64-bit values may be rounded.
            default: return static_cast<double>(LoadLittle<std::int64_t>(bytes));
        }
    }
    switch (field.size) {
        case 1: return LoadLittle<std::uint8_t>(bytes);
        case 2: return LoadLittle<std::uint16_t>(bytes);
        case 4: return LoadLittle<std::uint32_t>(bytes);
        default: return static_cast<double>(LoadLittle<std::uint64_t>(bytes));
    }
}

PcdHeader ReadPcdHeader(LineReader& lines, const InputFile& file) {
    constexpr std::uint64_t kHeaderBytes = InputFile::kChunkBytes;
    PcdHeader header;
    std::vector<std::string_view> fields;
    std::vector<std::string_view> sizes, types, counts;
    std::vector<std::string> names;
    // HEIGHT may be left out and counts as 1; WIDTH may not, and POINTS defaults to their product.
    std::uint64_t width = 0, height = 1, points = 0;
    bool hasWidth = false, hasPoints = false, hasSizes = false, hasTypes = false, hasCounts = false;
    std::string sizeText, typeText, countText;  // the lines the views above point into
    std::string_view line;
    for (;;) {
        if (!lines.Next(line)) lines.Fail("the file ends inside the header, before its DATA line");
        // Checked after each line, comments and blanks included, so a file that never reaches DATA
        // is given up early.
        if (file.Offset() > kHeaderBytes) {
            lines.Fail("the header runs past " + std::to_string(kHeaderBytes) + " bytes without a DATA line");
        }
        SplitFields(line, kBlanks, fields);
        if (fields.empty() || fields[0].front() == '#') continue;
        const std::string_view keyword = fields[0];
        const auto single = [&](const char* what) {
            if (fields.size() != 2) lines.Fail(std::string(keyword) + " takes one value");
            return ParseCountField(lines, fields[1], what);
        };
        // The views in fields last only until the next line is read, so the line is copied and
        // split again, and the values then point into the copy. The erase drops the keyword. A
        // repeated line replaces the earlier one.
        const auto keep = [&](std::string& text, std::vector<std::string_view>& values) {
            text = std::string(line);
            SplitFields(text, kBlanks, values);
            values.erase(values.begin());
        };
        if (keyword == "VERSION") {
            continue;
        } else if (keyword == "FIELDS") {
            // Names become strings of their own, as the line's bytes do not outlast the next read.
            names.assign(fields.begin() + 1, fields.end());
        } else if (keyword == "SIZE") {
            keep(sizeText, sizes);
            hasSizes = true;
        } else if (keyword == "TYPE") {
            keep(typeText, types);
            hasTypes = true;
        } else if (keyword == "COUNT") {
            keep(countText, counts);
            hasCounts = true;
        } else if (keyword == "WIDTH") {
            width = single("a width");
            hasWidth = true;
        } else if (keyword == "HEIGHT") {
            height = single("a height");
        } else if (keyword == "POINTS") {
            points = single("a point count");
            hasPoints = true;
        } else if (keyword == "VIEWPOINT") {
            // The numbers are checked but not kept in the header, so a viewpoint changes nothing
            // in the result.
            double value = 0;
            if (fields.size() != 8) lines.Fail("VIEWPOINT takes 7 numbers: tx ty tz qw qx qy qz");
            for (std::size_t i = 1; i < fields.size(); ++i) {
                if (!ParseNumber(fields[i], value)) lines.Fail("not a number: " + Quote(fields[i]));
            }
        } else if (keyword == "DATA") {
            if (fields.size() != 2) lines.Fail("DATA takes one value: ascii, binary or binary_compressed");
            if (fields[1] == "ascii") {
                header.data = PcdData::Ascii;
            } else if (fields[1] == "binary") {
                header.data = PcdData::Binary;
            } else if (fields[1] == "binary_compressed") {
                header.data = PcdData::BinaryCompressed;
            } else {
                lines.Fail("unknown DATA " + Quote(fields[1]));
            }
            // The reader now stands just past the DATA line, where the point data begins.
            break;
        } else {
            lines.Fail("unknown header line " + Quote(line));
        }
    }

    // At the DATA line: the fields and their descriptions together.
    if (names.empty()) lines.Fail("the header has no FIELDS");
    if (!hasSizes || !hasTypes) lines.Fail("the header lacks SIZE or TYPE");
    // COUNT may be left out as a whole, but when given it needs an entry per field; the loop below
    // indexes all three lists by the field's number.
    if (sizes.size() != names.size() || types.size() != names.size() || (hasCounts && counts.size() != names.size())) {
        lines.Fail("SIZE, TYPE and COUNT do not each have one entry for each of the " + std::to_string(names.size()) +
                   " FIELDS");
    }
    if (!hasWidth) lines.Fail("the header has no WIDTH");
    // Dividing first catches an overflow before the product below is formed; a height of 0 is let
    // past, as it cannot be divided by.
    if (height != 0 && width > UINT64_MAX / height) lines.Fail("WIDTH x HEIGHT is too large");
    if (!hasPoints) points = width * height;
    if (points != width * height) {
        lines.Fail("POINTS " + std::to_string(points) + " is not WIDTH x HEIGHT " + std::to_string(width) + " x " +
                   std::to_string(height));
    }
    header.points = points;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PcdField field;
        field.name = names[i];
        field.size = static_cast<unsigned>(ParseCountField(lines, sizes[i], "a size"));
        // A TYPE longer than one character becomes '?', which ValidType refuses.
        field.type = types[i].size() == 1 ? types[i][0] : '?';
        field.count = hasCounts ? ParseCountField(lines, counts[i], "a count") : 1;
        if (!ValidType(field.type, field.size)) {
            lines.Fail("field " + field.name + " has TYPE " + Quote(types[i]) + " and SIZE " +
                       std::to_string(field.size) + ", where F takes 4 or 8 and I and U take 1, 2, 4 or 8");
        }
        // The bound on COUNT keeps the product of size and count below from overflowing.
        if (field.count == 0 || field.count > InputFile::kChunkBytes) {
            lines.Fail("field " + field.name + " has COUNT 0 or too large a COUNT");
        }
        field.offset = header.recordSize;
        // Fields are packed without padding: after one of SIZE 4 and COUNT 3, the next starts 12
        // bytes further on.
        header.recordSize += field.size * field.count;
        header.valuesPerPoint += field.count;
        if (header.recordSize > InputFile::kChunkBytes) {
            lines.Fail("a point of more than " + std::to_string(InputFile::kChunkBytes) + " bytes");
        }
        header.fields.push_back(field);
    }
    return header;
}

}  // namespace nebutool
