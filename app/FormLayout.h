#pragma once
// The main window's resize rules, in twips, free of widgets so they can be checked alone.
#include <array>
#include <optional>

struct FormLayoutInput
{
    int windowWidth; // outer size
    int windowHeight;
    float twipsPerPixelX;
};

// Each value is what its rule gives, or empty when that rule failed and was skipped.
struct FormLayout
{
    int windowWidth; // after the minimum size is applied
    int windowHeight;
    std::optional<int> line1X2;
    std::optional<int> fmeSetupWidth;
    std::optional<int> fmeResultsWidth;
    std::optional<int> cmdSearchLeft;
    std::optional<int> grdResultsWidth;
    std::optional<int> txtYourURLWidth;
    std::optional<int> txtCompetitorWidth;
    std::optional<int> urlColumnWidth;
    std::optional<int> chkCompLeft;
    std::optional<int> fmeResultsHeight;
    std::optional<int> grdResultsHeight;
    std::optional<int> picProgressLeft;
    std::optional<int> picProgressTop;
};

namespace FormDesign {
inline constexpr int MinWidth = 9825;
inline constexpr int MinHeight = 6570;
inline constexpr int DesignWidth = 9750;
inline constexpr int DesignHeight = 5865;
// Positions and sizes the rules read (they never change).
inline constexpr int FmeSetupLeft = 120;
inline constexpr int CmdSearchWidth = 975;
inline constexpr int GrdResultsLeft = 120;
inline constexpr int TxtYourURLLeft = 2760;
inline constexpr int FmeResultsTop = 1440;
inline constexpr int PicProgressWidth = 4695;
inline constexpr int PicProgressHeight = 2655;
} // namespace FormDesign

// The current sizes the rules build on: a rule whose input was skipped keeps the old value.
struct FormSizes
{
    int fmeSetupWidth = 9495;
    int fmeResultsWidth = 9495;
    int cmdSearchLeft = 8400;
    int grdResultsWidth = 9255;
    int txtYourURLWidth = 5535;
    int fmeResultsHeight = 4365;
};

FormLayout computeFormLayout(const FormLayoutInput &in, const FormSizes &current = {});
