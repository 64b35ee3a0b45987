#pragma once
// Shared by the reporting tests: phones recorded into real results areas, and readers of what the
// reports wrote.
#include "common/results/PhoneRecorder.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

struct PhoneScript
{
    std::vector<std::pair<Results::Phase, std::uint64_t>> samplesUs;
    std::vector<std::tuple<Results::Phase, Results::CauseKey, std::string>> failures;
    Results::PhoneState state = Results::PhoneState::Starting;
    // What its user script records: steps' times by name, steps' failures (step, cause, example),
    // checks (name, passed), iterations and failed iterations.
    std::vector<std::pair<std::string, std::uint64_t>> stepsUs;
    std::vector<std::tuple<std::string, Results::CauseKey, std::string>> stepFailures;
    std::vector<std::pair<std::string, bool>> checks;
    std::uint64_t iterations = 0;
    std::uint64_t iterationsFailed = 0;
};

// Records `script` as phone `phone` (1-based) of `area`, through a mapping of its own as a host would,
// and returns the recorder, still attached there.
Results::CPhoneRecorder& RecordPhone(const Results::CResultsArea& area, int phone, const PhoneScript& script);

// RFC 4180 records: quoted fields with doubled quotes, separators and line breaks inside quotes.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text);
// The words of a line, split at runs of spaces.
std::vector<std::string> Tokens(const std::string& line);
// Every line of `text` that starts with `prefix` after its indentation.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
