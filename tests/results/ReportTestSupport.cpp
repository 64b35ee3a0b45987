/*
 * Fills a phone's slot with scripted figures and takes written reports apart again, so that tests
 * can compare the two. RecordPhone goes through the real recorder and script slot writer, so the
 * area holds what a running phone would leave. The readers work on plain text and share no state.
 * They report no errors: text that cannot be read or matched simply gives an empty result.
 */
#include "tests/results/ReportTestSupport.h"

#include <cstdio>
#include <sstream>

using namespace Results;

// Get() takes no phone, so AttachTo alone decides which slot is written. Record phones one after
// another and do not hold the result as if it belonged to one phone.
CPhoneRecorder& RecordPhone(const CResultsArea& area, int phone, const PhoneScript& script)
{
    CPhoneRecorder& recorder = CPhoneRecorder::Get();
    recorder.AttachTo(CResultsArea::Open(area.GetName()), phone);
    // The script is in microseconds and Sample takes nanoseconds: 700 becomes 700,000.
    for (const auto& [phase, us] : script.samplesUs)
        recorder.Sample(phase, static_cast<std::int64_t>(us) * 1000);
    for (const auto& [phase, cause, example] : script.failures)
        recorder.Fail(phase, cause, example);
    recorder.SetState(script.state);
    ScriptSlot& user = recorder.Script();
    // Record takes microseconds, so there is no factor here. The name is looked up each time, and
    // equal names share an entry.
    for (const auto& [step, us] : script.stepsUs)
        ScriptSlotWriter::Record(user.steps[ScriptSlotWriter::StepIndex(user, step)], us);
    for (const auto& [step, cause, example] : script.stepFailures)
    {
        const int index = ScriptSlotWriter::StepIndex(user, step);
        // Counted twice on purpose: here for the step's own total, and through FailScript for the
        // failures by cause, where the phase code is the first step code plus the index.
        user.steps[index].failed.fetch_add(1);
        recorder.FailScript(static_cast<std::uint8_t>(kFirstStepPhaseCode + index), cause, example);
    }
    for (const auto& [check, passed] : script.checks)
    {
        const int index = ScriptSlotWriter::CheckIndex(user, check);
        (passed ? user.checkPassed[index] : user.checkFailed[index]).fetch_add(1);
    }
    user.iterations.fetch_add(script.iterations);
    user.iterationsFailed.fetch_add(script.iterationsFailed);
    // Each failed iteration also needs a failure with a cause, or the two totals would disagree.
    for (std::uint64_t i = 0; i < script.iterationsFailed; ++i)
        recorder.FailScript(kIterationPhaseCode, CauseKey{Cause::ScriptError, 0},
                            "attempt to call a nil value");
    return recorder;
}

std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    // While this is set, commas and line breaks belong to the field. Outside quotes a carriage
    // return is dropped, so both kinds of line ending read alike.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quoted)
        {
            // A doubled quote stands for one, and the second is skipped: "a""b" gives a"b. The
            // length test covers a quote that ends the text.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        }
        else if (c == '"')
            quoted = true;
        else if (c == ',')
            record.push_back(std::exchange(field, {}));
        else if (c == '\n')
        {
            record.push_back(std::exchange(field, {}));
            records.push_back(std::exchange(record, {}));
        }
        else if (c != '\r')
            field += c;
    }
    // Keeps a last record that has no line break; after a final line break both are empty and
    // nothing is added.
    if (!field.empty() || !record.empty())
    {
        record.push_back(field);
        records.push_back(record);
    }
    return records;
}

std::vector<std::string> Tokens(const std::string& line)
{
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;)
        tokens.push_back(word);
    return tokens;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        // Only spaces count as indentation, which stays in the returned line. Blank lines are left
        // out, even for an empty prefix.
        const std::size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0)
            lines.push_back(line);
    }
    return lines;
}

std::string ReadFile(const std::string& path)
{
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}
