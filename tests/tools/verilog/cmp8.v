// Unsigned and signed comparisons of two bytes.
module cmp8 (input [7:0] a, input [7:0] b, output lt, output eq, output sgt, output [7:0] max);
  assign lt = a < b;
  assign eq = a == b;
  assign sgt = $signed(a) > $signed(b);
  assign max = (a < b) ? b : a;
endmodule
