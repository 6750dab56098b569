/*
 * Computes the resize rules in sequence, several of them building on the results of earlier ones.
 * The window size is first raised to the minimum, and sums are done in long long so that the range
 * checks see the true value before it is narrowed to int.
 */
#include "app/FormLayout.h"

#include <cmath>

namespace {
// A size below zero is refused by the window system: that rule fails and is skipped.
std::optional<int> size(long long v)
{
    if (v < 0 || v > 0x7FFFFFFF)
        return std::nullopt;
    return int(v);
}
// Unlike a size, a position may be negative.
std::optional<int> position(long long v)
{
    if (v < -0x7FFFFFFFLL || v > 0x7FFFFFFF)
        return std::nullopt;
    return int(v);
}
} // namespace

FormLayout computeFormLayout(const FormLayoutInput &in, const FormSizes &current)
{
    using namespace FormDesign;
    FormLayout out {};
    out.windowWidth = in.windowWidth < MinWidth ? MinWidth : in.windowWidth;
    out.windowHeight = in.windowHeight < MinHeight ? MinHeight : in.windowHeight;
    const long long w = out.windowWidth;
    const long long h = out.windowHeight;
    // Holds the inputs for later rules: a new value replaces the old one only when its rule
    // succeeded, so the order of the rules matters.
    FormSizes s = current;

    out.line1X2 = position(w);
    // At the minimum width of 9825 this gives 9465, which makes the grid 9255 wide further down.
    if ((out.fmeSetupWidth = size(w - 2LL * FmeSetupLeft - 120)))
        s.fmeSetupWidth = *out.fmeSetupWidth;
    if ((out.fmeResultsWidth = size(s.fmeSetupWidth)))
        s.fmeResultsWidth = *out.fmeResultsWidth;
    if ((out.cmdSearchLeft = position(w - CmdSearchWidth - 450)))
        s.cmdSearchLeft = *out.cmdSearchLeft;
    if ((out.grdResultsWidth = size(s.fmeResultsWidth - GrdResultsLeft - 90LL)))
        s.grdResultsWidth = *out.grdResultsWidth;
    if ((out.txtYourURLWidth = size(s.cmdSearchLeft - TxtYourURLLeft - 120LL)))
        s.txtYourURLWidth = *out.txtYourURLWidth;
    out.txtCompetitorWidth = size(s.txtYourURLWidth);
    out.urlColumnWidth = size(std::llround(double(s.grdResultsWidth) - 170.0 * double(in.twipsPerPixelX)));
    // Halves round away from zero: 9825 / 2 = 4912.5 becomes 4913.
    out.chkCompLeft = position(std::llround(double(w) / 2.0));
    if ((out.fmeResultsHeight = size(h - FmeResultsTop - 900)))
        s.fmeResultsHeight = *out.fmeResultsHeight;
    out.grdResultsHeight = size(s.fmeResultsHeight - 870LL);
    out.picProgressLeft = position(std::llround(double(w - PicProgressWidth) / 2.0));
    out.picProgressTop = position(std::llround(double(h - PicProgressHeight) / 2.0));
    return out;
}
