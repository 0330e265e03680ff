# Installs the build into a temporary prefix, builds the consumer program (install-consumer/)
# against it with find_package and runs it; then checks the installation works on its own
# (installed-programs-test.sh).
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DSEEDS_DIR=... [-DPYTHON=... -DPYTHON_DIR=...]
#       -P InstallTest.cmake

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(STEP_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(program qevVimoTraversalTool vimo-dp-creator vimo-dp-reconstruction-check zoru-vadore-zaz config-vimo-update)
  if(NOT EXISTS ${prefix}/bin/${program})
    message(FATAL_ERROR "${program} was not installed")
  endif()
endforeach()
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/install-consumer -B ${WORK_DIR}/consumer
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run_step(${WORK_DIR}/consumer/consumer)
if(NOT STEP_OUTPUT STREQUAL "qev.vimo:///consumer/dp1 MdVimoNumber\n")
  message(FATAL_ERROR "unexpected output of the consumer: ${STEP_OUTPUT}")
endif()
# The installation on its own: copied elsewhere, seeded from itself, running the programs and the
# Python module.
run_step(bash ${SOURCE_DIR}/cmake/installed-programs-test.sh ${prefix} ${WORK_DIR} ${SOURCE_DIR} ${BUILD_DIR}
         ${SEEDS_DIR} ${PYTHON} "${PYTHON_DIR}")
file(REMOVE_RECURSE ${WORK_DIR})
