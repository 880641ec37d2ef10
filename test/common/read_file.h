/* The whole of a file as a string (empty when it cannot be read): what a
 * log, a report or a statistics dump wrote. */
#ifndef TEST_COMMON_READ_FILE_H_
#define TEST_COMMON_READ_FILE_H_

#include <fstream>
#include <sstream>
#include <string>

namespace qrv_test {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace qrv_test

#endif
