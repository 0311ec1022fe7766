#include "build_report.h"

#include <algorithm>

namespace nebutool {
namespace {

void AppendCounts(std::string& text, const std::string& name, std::uint64_t written, const SourceReport& report) {
    const std::uint64_t read = written + report.notFinite + report.invalid + report.outside.value_or(0);
    text += name + ": " + std::to_string(read) + " points read, " + std::to_string(written) + " written, " +
            std::to_string(report.notFinite) + " skipped as not finite, " + std::to_string(report.invalid) +
            " skipped as marked invalid";
    if (report.outside) text += ", " + std::to_string(*report.outside) + " outside the box";
    text += "\n";
    if (report.unkept.empty()) return;
    text += "  not kept:";
    for (std::size_t i = 0; i < report.unkept.size(); ++i) text += (i == 0 ? " " : ", ") + report.unkept[i];
    text += "\n";
}

}  // namespace

std::string BuildReportText(const std::vector<InputOutcome>& inputs) {
    std::string text;
    SourceReport total;
    std::uint64_t written = 0;
    for (const InputOutcome& input : inputs) {
        AppendCounts(text, input.name, input.written, input.report);
        written += input.written;
        total.notFinite += input.report.notFinite;
        total.invalid += input.report.invalid;
        if (input.report.outside) total.outside = total.outside.value_or(0) + *input.report.outside;
        for (const std::string& name : input.report.unkept) {
            if (std::find(total.unkept.begin(), total.unkept.end(), name) == total.unkept.end()) {
                total.unkept.push_back(name);
            }
        }
    }
    AppendCounts(text, "all inputs", written, total);
    return text;
}

std::string ColourKind(const PointTally& tally) {
    if (tally.coloured > 0) return "measured";
    if (tally.greyed > 0) return "intensity";
    return "none";
}

bool HasNormals(const PointTally& tally) { return tally.points > 0 && tally.normals == tally.points; }

}  // namespace nebutool
