// Writes the seed documents (SeedDocuments.h) into a directory: qev-config-seed-generator DIR.
// Run it on platform/config-client/seeds after changing them; the seeds test compares the two.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "SeedDocuments.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: qev-config-seed-generator DIR\n";
        return 2;
    }
    try {
        std::filesystem::path directory = argv[1];
        for (const auto& [file, text] : zorv::config::seeds::seedDocuments()) {
            std::filesystem::path target = directory / file;
            std::filesystem::create_directories(target.parent_path());
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
        }
    } catch (const std::exception& e) {
        std::cerr << "qev-config-seed-generator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
