# The CTest smoke run of one fuzz target: every seed once, then a short bounded run of new inputs. The run
# works in a fresh folder of the build tree, so neither the seed folders nor an earlier run change it.
#   cmake -DFUZZER=<binary> -DWORK_DIR=<folder> -DOPTIONS=<a|b> -DSEEDS=<dir|dir> -P run_smoke.cmake
set(kSmokeRuns 20000)
set(kSmokeSeconds 5)

string(REPLACE "|" ";" options "${OPTIONS}")
string(REPLACE "|" ";" seeds "${SEEDS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/corpus)

execute_process(
  COMMAND ${FUZZER} ${options} -seed=1 -runs=${kSmokeRuns} -max_total_time=${kSmokeSeconds}
          -artifact_prefix=${WORK_DIR}/ ${WORK_DIR}/corpus ${seeds}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(GLOB artifacts ${WORK_DIR}/crash-* ${WORK_DIR}/leak-* ${WORK_DIR}/timeout-* ${WORK_DIR}/oom-*)
  message(FATAL_ERROR "${FUZZER} failed (${status}); inputs kept: ${artifacts}")
endif()
