/*
 * Tells the prompt policy short timed stories and checks its answer at each step. A story is a
 * list of decisions, dismissals and releases, replayed in order against a policy of its own, so
 * nothing carries over from one story to the next. Two further tests look at the state a decision
 * leaves behind and at the names and number of the decisions.
 */
#include "detection/policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tandrel::detection {
namespace {

using namespace std::chrono_literals;

// One step of a story told to a fresh production policy (30 s cooldown, 600 s snooze, Zoom silenced only
// where a case says so), at a second counted from the story's start.
struct Step {
    enum class Do { Decide, Dismiss, LetGo } action;
    // Seconds from the story's start, not from the previous step.
    int at_s;
    std::string id = "us.zoom.xos";
    bool recording = false;
    Decision expected = Decision::Prompt;  // for Decide
};

Step decide(int at_s, Decision expected, bool recording = false, std::string id = "us.zoom.xos") {
    return {Step::Do::Decide, at_s, std::move(id), recording, expected};
}
// This and let_go leave the id at its default, so they act on Zoom alone.
Step dismiss(int at_s) { return {Step::Do::Dismiss, at_s}; }
Step let_go(int at_s) { return {Step::Do::LetGo, at_s}; }

struct Story {
    const char* name;
    PromptPolicy::Ids silenced;
    std::vector<Step> steps;
};

TEST(PromptPolicy, AnswersEachStoryStepByStep) {
    using D = Decision;
    // Together the stories fix an order of precedence: Recording before Silenced, Silenced before
    // Dismissed, Dismissed before Cooling. The cooldown runs from the prompt rather than from the
    // release: prompted at 0 s and let go at 10 s, Zoom is still cooling at 29 s and may be asked
    // about at 30 s. Both limits are exclusive, so a dismissal at 0 s no longer holds at 600 s.
    const std::vector<Story> stories = {
        {"first use prompts once", {}, {decide(0, D::Prompt), decide(0, D::AlreadyAsked), decide(100, D::AlreadyAsked)}},
        {"a recording holds everyone, silenced or not, and records nothing",
         {"com.microsoft.teams2"},
         {decide(0, D::Recording, true), decide(0, D::Recording, true, "com.microsoft.teams2"), decide(1, D::Prompt)}},
        {"silenced beats dismissed", {"us.zoom.xos"}, {dismiss(0), decide(1, D::Silenced)}},
        {"a dismissal holds 600 s, not a second longer",
         {},
         {decide(0, D::Prompt), dismiss(0), let_go(5), decide(599, D::Dismissed), decide(600, D::Prompt)}},
        {"let go 10 s after the prompt: cooling until 30 s",
         {},
         {decide(0, D::Prompt), let_go(10), decide(10, D::Cooling), decide(29, D::Cooling), decide(30, D::Prompt)}},
        {"a dismissal that outlasts the cooldown answers Dismissed first",
         {},
         {decide(0, D::Prompt), dismiss(1), let_go(2), decide(3, D::Dismissed), decide(100, D::Dismissed),
          decide(601, D::Prompt)}},
        {"a later dismissal replaces the earlier one",
         {},
         {dismiss(0), dismiss(300), decide(700, D::Dismissed), decide(900, D::Prompt)}},
        {"applications are judged apart",
         {},
         {decide(0, D::Prompt), decide(0, D::Prompt, false, "com.microsoft.teams2"),
          decide(1, D::AlreadyAsked, false, "com.microsoft.teams2")}},
    };
    for (const auto& story : stories) {
        PromptPolicy policy(30s, 600s, story.silenced);
        const runtime::Instant start{std::chrono::hours(1)};
        for (std::size_t i = 0; i < story.steps.size(); ++i) {
            const auto& step = story.steps[i];
            const auto now = start + std::chrono::seconds(step.at_s);
            switch (step.action) {
                case Step::Do::Decide:
                    // Compared by name so that a failure prints words instead of enum values.
                    EXPECT_EQ(decision_name(policy.decide(step.id, now, step.recording)), decision_name(step.expected))
                        << story.name << ", step " << i;
                    break;
                case Step::Do::Dismiss: policy.dismissed(step.id, now); break;
                // Letting go clears the prompted mark but leaves last_prompt alone, which is what
                // makes the cooldown apply afterwards. Without this step the answer stays
                // AlreadyAsked, even at 100 s.
                case Step::Do::LetGo: policy.prompted.erase(step.id); break;
            }
        }
    }
}

TEST(PromptPolicy, OnlyAPromptChangesThePolicy) {
    PromptPolicy policy(30s, 600s, {"Cisco-Systems.Spark"});
    const runtime::Instant now{std::chrono::hours(1)};
    EXPECT_EQ(policy.decide("us.zoom.xos", now, true), Decision::Recording);
    EXPECT_EQ(policy.decide("Cisco-Systems.Spark", now, false), Decision::Silenced);
    // Neither refusal may leave a trace, otherwise an application held back during a recording
    // would start out cooling or already asked.
    EXPECT_TRUE(policy.last_prompt.empty());
    EXPECT_TRUE(policy.prompted.empty());

    EXPECT_EQ(policy.decide("us.zoom.xos", now, false), Decision::Prompt);
    EXPECT_EQ(policy.last_prompt.at("us.zoom.xos"), now);
    EXPECT_TRUE(policy.prompted.contains("us.zoom.xos"));
}

TEST(PromptPolicy, DecisionsAreNamedAsTheDiagnosticsPrintThem) {
    EXPECT_EQ(decision_name(Decision::Prompt), "Prompt");
    EXPECT_EQ(decision_name(Decision::AlreadyAsked), "AlreadyAsked");
    EXPECT_EQ(decision_name(Decision::Cooling), "Cooling");
    // Pins the numeric value, so reordering the enumerators or inserting one before Cooling fails
    // here.
    EXPECT_EQ(static_cast<int>(Decision::Cooling), 5);
}

}  // namespace
}  // namespace tandrel::detection
