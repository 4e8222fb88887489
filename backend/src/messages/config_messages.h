/*
 * Declares the tool, payload and controller configuration messages and the recorded trajectory
 * sets, each mapped to JSON through mapping::reg in its default member initialisers. Each reg call
 * names the JSON key, registers the member when the type is first constructed, and returns the
 * member's default value. So every number starts at 0, and every vector, string and optional
 * starts empty. Members are written in declaration order, and an empty optional part is written as
 * null. The print methods write a summary of the members to standard output.
 */
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "messages/json_mapping.h"

// Tool and motion configuration sent by the user interface and passed on to the
// robot controller, and the recordings kept by the recording store.

namespace messages_detail {
// Writes at most `limit` values of v, each followed by a tab.
inline void printValues(const std::vector<double>& v, std::size_t limit)
{
    // Prints min(size, limit) values, so a short vector prints what it has and an empty one prints
    // nothing.
    const std::size_t n = v.size() < limit ? v.size() : limit;
    for (std::size_t i = 0; i < n; ++i)
        std::cout << v[i] << "\t";
}
}  // namespace messages_detail

struct FTConfig {
    int ft_type = mapping::reg(&FTConfig::ft_type, "ft_type");
    std::vector<double> ft_rotation_matrix =
        mapping::reg(&FTConfig::ft_rotation_matrix, "ft_rotation_matrix");

    void print() const
    {
        std::cout << "ft type : " << ft_type << std::endl;
        std::cout << "ft rotation matrix : ";
        // Only the first nine values are printed, whatever the vector's length.
        messages_detail::printValues(ft_rotation_matrix, 9);
        std::cout << std::endl;
    }
};

struct GripperConfig {
    int gripper_type = mapping::reg(&GripperConfig::gripper_type, "gripper_type");

    void print() const { std::cout << "gripper type : " << gripper_type << std::endl; }
};

struct PayloadConfig {
    double mass = mapping::reg(&PayloadConfig::mass, "mass");
    std::vector<double> com = mapping::reg(&PayloadConfig::com, "com");
    std::vector<double> moi = mapping::reg(&PayloadConfig::moi, "moi");
    std::optional<FTConfig> ft_config = mapping::reg(&PayloadConfig::ft_config, "ft_config");
    std::optional<GripperConfig> gripper_config =
        mapping::reg(&PayloadConfig::gripper_config, "gripper_config");

    void print() const
    {
        std::cout << "payload details \n";
        std::cout << "mass : " << mass << std::endl;
        std::cout << "com : ";
        // com prints at most 3 values and moi at most 6.
        messages_detail::printValues(com, 3);
        std::cout << std::endl;
        std::cout << "moi : ";
        messages_detail::printValues(moi, 6);
        std::cout << std::endl;
        // Absent optional parts print nothing.
        if (ft_config)
            ft_config->print();
        if (gripper_config)
            gripper_config->print();
    }
};

struct ScriptConfig {
    std::string label = mapping::reg(&ScriptConfig::label, "label");
    int iterations = mapping::reg(&ScriptConfig::iterations, "iterations");
    int mode = mapping::reg(&ScriptConfig::mode, "mode");
};

struct ControllerConfig {
    int controller = mapping::reg(&ControllerConfig::controller, "controller");
    // The JSON key is target_position, not the member name; the key string is what the text uses.
    std::vector<double> target_pos = mapping::reg(&ControllerConfig::target_pos, "target_position");
    double target_time = mapping::reg(&ControllerConfig::target_time, "target_time");
    double flex_factor = mapping::reg(&ControllerConfig::flex_factor, "flexibility_factor");
    int safety_mode = mapping::reg(&ControllerConfig::safety_mode, "safety_mode");
    std::vector<std::vector<double>> target_pos_seq =
        mapping::reg(&ControllerConfig::target_pos_seq, "target_position_seq");
    std::vector<double> target_time_seq = mapping::reg(&ControllerConfig::target_time_seq, "target_time_seq");
    std::optional<ScriptConfig> script_config =
        mapping::reg(&ControllerConfig::script_config, "script_config");
};

struct RecordedDataEntry {
    std::vector<double> desired_pos = mapping::reg(&RecordedDataEntry::desired_pos, "desired_pos");
    double desired_time = mapping::reg(&RecordedDataEntry::desired_time, "desired_time");
};

struct RecordedDataSet {
    std::vector<RecordedDataEntry> dataset = mapping::reg(&RecordedDataSet::dataset, "dataset");

    // The element count is narrowed to int.
    int getSize() const { return static_cast<int>(dataset.size()); }
    // Takes the entry by value and moves it in, so a caller passing an rvalue copies no vectors.
    void addEntry(RecordedDataEntry entry) { dataset.push_back(std::move(entry)); }
    void clear() { dataset.clear(); }
};

struct AdvancedControllerConfig {
    // Being optional, an absent dataset is written as null and can be told apart from an empty
    // one.
    std::optional<RecordedDataSet> dataset = mapping::reg(&AdvancedControllerConfig::dataset, "dataset");
};
