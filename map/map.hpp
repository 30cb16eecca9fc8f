#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

// The static world of one simulation: a grid of integer cell values in which 1
// marks a cell that oil may enter. Entry y of `grid` holds column y of the base
// matrix (a position within a line of the map file), top to bottom.
class MAP {
public:
    std::string filepath;
    std::string filename;
    char delimiter;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> grid;
    int32_t rows;  // number of grid entries: columns of the base matrix
    int32_t cols;  // values per entry: rows of the base matrix
    std::vector<std::pair<int32_t, int32_t>> visitable;

    explicit MAP(std::string path);
    explicit MAP(Eigen::MatrixXi base_matrix);

    bool exists() const;
    void read_csv();
    void print() const;
};
