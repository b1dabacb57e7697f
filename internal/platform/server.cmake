# The HTTP/1.x request parser and a connection's request reader: no sockets and no Asio,
# so tests and fuzz targets can feed them bytes directly.
add_library(platform_request_parser request_parser.cpp request_reader.cpp)
target_link_libraries(platform_request_parser PUBLIC platform_http PRIVATE tessel_text Boost::url)

# The HTTP/1.x server over Boost.Asio, kept apart from the header and logger libraries so
# that only what serves connections pulls in Asio: response assembly, connection I/O and
# deadlines, the listener and the server's lifecycle.
add_library(platform_server response.cpp conn.cpp listener.cpp server.cpp stats.cpp)
target_link_libraries(platform_server PUBLIC platform_http platform_log platform_timefmt Boost::headers
                                             Threads::Threads
                      PRIVATE platform_request_parser platform_netaddr platform_text)
# Asio's scheduler, once inlined here, trips GCC's flow-based null-dereference warning on
# pointers it has already checked; the warning stays on for everything else.
target_compile_options(platform_server PRIVATE -Wno-null-dereference)

if(QV_BUILD_TESTS)
  add_executable(platform_server_test server_test.cpp response_test.cpp)
  target_link_libraries(platform_server_test PRIVATE platform_server platform_netaddr platform_request_parser
                                                     platform_sealed_file GTest::gtest_main)
  gtest_discover_tests(platform_server_test)

  add_executable(platform_request_parser_test request_parser_test.cpp request_reader_test.cpp)
  target_link_libraries(platform_request_parser_test PRIVATE platform_request_parser
                                                             GTest::gtest_main)
  gtest_discover_tests(platform_request_parser_test)
endif()
