// The simulated backends, one per platform concern, over one World.
#pragma once

#include "platform/sim/world.hpp"

namespace nudgewise::sim {

class SimAccessibility final : public Accessibility {
public:
    explicit SimAccessibility(World& world) : world_(world) {}
    bool isProcessTrusted() override;
    AxElement createSystemWide() override;
    AxElement createApplication(Pid pid) override;
    AxError setMessagingTimeout(const AxElement& element, float seconds) override;
    AxCopy copyAttributeValue(const AxElement& element, std::string_view attribute) override;
    AxCopy copyParameterizedAttributeValue(const AxElement& element, std::string_view attribute,
                                           const AxValue& parameter) override;
    AxCopy copyAttributeNames(const AxElement& element) override;
    AxCopy copyParameterizedAttributeNames(const AxElement& element) override;
    AxError setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) override;
    AxCopy copyElementAtPosition(const AxElement& application, float x, float y) override;
    std::expected<Pid, AxError> pid(const AxElement& element) override;
    std::uint64_t hash(const AxElement& element) override;

private:
    World& world_;
};

class SimWorkspace final : public Workspace {
public:
    explicit SimWorkspace(World& world) : world_(world) {}
    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(Pid pid) override;
    Pid currentProcess() override;

private:
    World& world_;
};

class SimScreens final : public Screens {
public:
    explicit SimScreens(World& world) : world_(world) {}
    std::vector<Screen> screens() override;
    Rect displayBounds(std::uint32_t displayId) override;
    Point mouseLocation() override;

private:
    World& world_;
};

class SimTextMeasurement final : public TextMeasurement {
public:
    explicit SimTextMeasurement(World& world) : world_(world) {}
    double systemFontTextWidth(std::u16string_view text, double pointSize) override;

private:
    World& world_;
};

}  // namespace nudgewise::sim
