#!/usr/bin/env bash
# Usage: check_kernel_code_test.sh CHECKER
# Feeds the machine code checker a small hand-made disassembly of kernels
# that keep every step, then the same with one fault each: the first must
# pass, every other must fail naming the faulty kernel.
set -euo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/good.txt" <<'LISTING'
0000000000000000 <_ZN10vellastron21allocation_power_testEv>:
   0:	push   %rbx
   1:	xor    %ebx,%ebx
   8:	mov    $0x8,%edi
   d:	call   12 <_ZN10vellastron21allocation_power_testEv+0x12>
			e: R_X86_64_PLT32	_Znwm-0x4
  12:	mov    $0x8,%esi
  17:	mov    %rbx,(%rax)
  1a:	mov    %rax,%rdi
  1d:	add    $0x1,%rbx
  21:	call   26 <_ZN10vellastron21allocation_power_testEv+0x26>
			22: R_X86_64_PLT32	_ZdlPvm-0x4
  26:	cmp    $0x1000000,%rbx
  2d:	jne    8 <_ZN10vellastron21allocation_power_testEv+0x8>
  2f:	pop    %rbx
  30:	ret

0000000000000040 <_ZN10vellastron14low_speed_testEv>:
  40:	movq   $0x0,0x0(%rip)        # 4b <_ZN10vellastron14low_speed_testEv+0xb>
			43: R_X86_64_PC32	_ZN10vellastron4sinkE-0x8
  4b:	push   %rbx
  4c:	xor    %ebx,%ebx
  50:	mov    $0x8,%edi
  55:	call   5a <_ZN10vellastron14low_speed_testEv+0x1a>
			56: R_X86_64_PLT32	_Znwm-0x4
  5a:	mov    %rbx,(%rax)
  5d:	mov    (%rax),%rax
  60:	add    $0x1,%rbx
  64:	mov    %rax,0x0(%rip)        # 6b <_ZN10vellastron14low_speed_testEv+0x2b>
			67: R_X86_64_PC32	_ZN10vellastron4sinkE-0x4
  6b:	cmp    $0x1000000,%rbx
  72:	jne    50 <_ZN10vellastron14low_speed_testEv+0x10>
  74:	pop    %rbx
  75:	ret

0000000000000080 <_ZN10vellastron15high_speed_testEv>:
  80:	sub    $0x8,%rsp
  84:	mov    $0x8000000,%edi
  89:	call   8e <_ZN10vellastron15high_speed_testEv+0xe>
			8a: R_X86_64_PLT32	_Znam-0x4
  8e:	xor    %edx,%edx
  90:	movq   $0x0,0x0(%rip)        # 9b <_ZN10vellastron15high_speed_testEv+0x1b>
			93: R_X86_64_PC32	_ZN10vellastron4sinkE-0x8
  a0:	mov    %rdx,(%rax)
  a3:	add    $0x8,%rax
  a7:	mov    %rdx,0x0(%rip)        # ae <_ZN10vellastron15high_speed_testEv+0x2e>
			aa: R_X86_64_PC32	_ZN10vellastron4sinkE-0x4
  ae:	add    $0x1,%rdx
  b2:	cmp    $0x1000000,%rdx
  b9:	jne    a0 <_ZN10vellastron15high_speed_testEv+0x20>
  bb:	add    $0x8,%rsp
  bf:	ret
LISTING

status=0
# case | the faulty kernel | sed script that makes the fault
while IFS='|' read -r name kernel edit; do
  sed "$edit" "$work/good.txt" >"$work/case.txt"
  output=$("$checker" --listing "$work/case.txt") && result=0 || result=$?
  if [ -z "$kernel" ]; then
    if [ "$result" -ne 0 ]; then
      echo "FAIL $name: the checker rejected kernels that keep every step:"; echo "$output"; status=1
    else
      echo "ok   $name"
    fi
  elif [ "$result" -ne 1 ] || ! grep -q "^FAIL $kernel:" <<<"$output" ||
    [ "$(grep -c '^FAIL' <<<"$output")" -ne 1 ]; then
    echo "FAIL $name: expected exactly $kernel to be rejected (status $result):"; echo "$output"; status=1
  else
    echo "ok   $name"
  fi
done <<'CASES'
every_step_kept||
release_dropped|allocation_power_test|/_ZdlPvm/d
four_byte_store|allocation_power_test|/^  17:/s/%rbx,/%ebx,/
read_back_dropped|low_speed_test|/mov    (%rax),%rax/d
two_elements_per_iteration|high_speed_test|/^  a3:/i\  a1:	mov    %rdx,0x8(%rax)
bulk_fill|high_speed_test|s/mov    %rdx,(%rax)/rep stos %rax,%es:(%rdi)/
a_second_loop|high_speed_test|/^  bb:/i\  ba:	jmp    a0 <_ZN10vellastron15high_speed_testEv+0x20>
kernel_missing|low_speed_test|s/low_speed_testEv>:/low_speed_testEv_renamed>:/
CASES
exit $status
