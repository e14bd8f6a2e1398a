// A barrel shifter.
module shift8 (input [7:0] x, input [2:0] n, output [7:0] l, output [7:0] r);
  assign l = x << n;
  assign r = x >> n;
endmodule
