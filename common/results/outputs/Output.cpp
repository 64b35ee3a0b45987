/*
 * Calls the outputs one after another in list order on the caller's thread; the returned errors
 * keep that order, and an empty result means none failed.
 */
#include "common/results/outputs/Output.h"

#include "platform/Log.h"

namespace Results
{
std::vector<std::string> WriteOutputs(const Outputs& outputs, const CRunSummary& summary)
{
    std::vector<std::string> errors;
    for (const std::unique_ptr<IOutput>& output : outputs)
    {
        const OutputResult result = output->Write(summary);
        if (!result.Ok())
        {
            LogLine("%s", result.error.c_str());
            errors.push_back(result.error);
        }
    }
    return errors;
}
} // namespace Results
