module ttbench

go 1.19
